#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""detsim's manual pages against what detsim takes.

detsim.toml(5) must have an entry (".TP" then ".B key") under the ".SS" of
its table for every key the configuration's parser accepts (its key lists,
the string lists handed to keysOf in the parser's source) and every key of
the shipped configuration, and no entry for a key the parser refuses.
detsim(1) must name every subcommand and option that detsim --help and
detsim SUB --help print, and every command that the shell's help lists.

    check_manuals.py toml PARSER_SOURCE CONFIG DETSIM_TOML_5
    check_manuals.py cli DETSIM DETSIM_1
"""
import re
import subprocess
import sys
import tomllib

# Where the parser names a table in its keysOf calls, and the table's name
# in the manual.
PARSER_TABLES = {
    "the configuration": "",
    "[host]": "host",
    "[detector]": "detector",
    "[output]": "output",
    "[controller]": "controller",
    "[faults]": "faults",
    "an attribute": "attribute",
}


def plain(roff):
    """The text of a roff line without its escapes."""
    s = roff.replace("\\-", "-").replace("\\(lq", '"').replace("\\(rq", '"')
    s = re.sub(r"\\f[BIRP]", "", s)
    return s


def parser_keys(source):
    """{table: set of keys} from the keysOf lists of the parser's source."""
    text = open(source, encoding="utf-8").read()
    tables = {}
    for m in re.finditer(r'keysOf\(\s*[^,]+,\s*\{([^}]*)\}\s*,\s*"([^"]+)"', text, re.S):
        where = m.group(2)
        if where not in PARSER_TABLES:
            sys.exit(f"the parser checks the keys of {where!r}, which this test does not know")
        tables.setdefault(PARSER_TABLES[where], set()).update(re.findall(r'"([^"]+)"', m.group(1)))
    if not tables.get("controller") or not tables.get("attribute"):
        sys.exit(f"no key lists found in {source}")
    return tables


def config_keys(path):
    with open(path, "rb") as f:
        doc = tomllib.load(f)
    tables = {"": set(doc)}
    for name, value in doc.items():
        if isinstance(value, dict):
            tables[name] = set(value)
        elif name == "attribute":
            tables[name] = set().union(*(set(a) for a in value))
    return tables


def manual_keys(page):
    """{table: set of keys} from the page's .SS headers and .TP/.B entries."""
    lines = open(page, encoding="utf-8").read().splitlines()
    tables, table = {}, None
    for i, line in enumerate(lines):
        if line.startswith(".SS"):
            table = line[3:].strip().strip('"').strip("[]")
            tables.setdefault(table, set())
        elif line == ".TP" and table is not None and i + 1 < len(lines):
            entry = lines[i + 1]
            if entry.startswith(".B ") or entry.startswith(".BR "):
                words = [w.strip('"') for w in re.split(r'\s*"?,\s*"?\s*|\s+', plain(entry).split(None, 1)[1])]
                tables[table].update(w for w in words if re.fullmatch(r"[a-z_0-9]+", w))
    tables[""] = {t for t in tables if t}
    return tables


def check_toml(source, config, page):
    want = parser_keys(source)
    shipped = config_keys(config)
    have = manual_keys(page)
    problems = []
    for table in sorted(set(want) | set(shipped)):
        name = f"[{table}]" if table else "the top level"
        for key in sorted(want.get(table, set()) | shipped.get(table, set())):
            if key not in have.get(table, set()):
                problems.append(f"{page}: no entry for {key} in {name}")
        for key in sorted(shipped.get(table, set()) - want.get(table, set())):
            problems.append(f"{config}: {key} in {name} is not a key the parser takes")
    for table, keys in sorted(have.items()):
        for key in sorted(keys - want.get(table, set())):
            problems.append(f"{page}: {key} in [{table}] is not a key the parser takes")
    return problems


def help_words(detsim, *args):
    out = subprocess.run([detsim, *args, "--help"], capture_output=True, text=True, check=True).stdout
    options, subcommands, section = set(), set(), None
    for line in out.splitlines():
        if line.endswith(":") and not line.startswith(" "):
            section = line[:-1]
            continue
        m = re.match(r"  (\S+)", line)
        if not m:
            continue
        if section == "Options":
            options.update(o for o in m.group(1).split(",") if o.startswith("-") and o not in ("-h", "--help"))
        elif section == "Subcommands":
            subcommands.add(m.group(1))
    return options, subcommands


def shell_commands(detsim):
    run = subprocess.run([detsim, "shell"], input="help\n", capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        sys.exit(f"detsim shell (status {run.returncode}): {run.stderr}")
    text = run.stdout.split("commands:", 1)[1]
    names = set(re.findall(r"^  ([a-z]+)", text, re.M))
    if len(names) < 5:
        sys.exit(f"the shell's help lists too few commands:\n{run.stdout}")
    return names | {"help"}


def check_cli(detsim, page):
    text = plain(open(page, encoding="utf-8").read())
    options, subcommands = help_words(detsim)
    problems = []
    for sub in sorted(subcommands):
        sub_options, _ = help_words(detsim, sub)
        options |= sub_options
        if not re.search(rf"^\.(B|TP)\s.*\b{sub}\b", text, re.M) and f".B {sub}" not in text:
            problems.append(f"{page}: subcommand {sub} has no entry")
    for option in sorted(options):
        if not re.search(rf"(?<![\w-]){re.escape(option)}(?![\w-])", text):
            problems.append(f"{page}: option {option} is missing")
    for command in sorted(shell_commands(detsim)):
        if not re.search(rf"^\.(B|BR|BI|TP)\s+{command}\b", text, re.M):
            problems.append(f"{page}: shell command {command} has no entry")
    return problems


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "toml":
        problems = check_toml(*sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "cli":
        problems = check_cli(*sys.argv[2:])
    else:
        sys.exit(__doc__)
    for p in problems:
        print(p)
    if problems:
        sys.exit(1)
    print("every key, subcommand, option and command has its entry")


if __name__ == "__main__":
    main()
