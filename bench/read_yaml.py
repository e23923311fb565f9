"""Read a 10 MB API document in YAML with the package's YAML reader.

The document is GitHub's public OpenAPI document written out as block-style YAML
(about 10 MB). Compares, in one run and on the same text:
  (a) yaml.load with PyYAML's C loader (CSafeLoader): libyaml's own load of the
      text, the floor for a reader that gives the same values;
  (b) AgentFileDB.load_yaml_file: the package's reader (the same one reads API
      documents and descriptions files), on the text stored in the file store;
  (c) yaml.load with the pure-Python loader (SafeLoader), which is what
      `yaml.safe_load` runs: the reading that the package did before it read
      YAML on libyaml's parser.
The three are the cells of one comparison, measured in alternating rounds (see
bench_support), the order reversed every other round; ratios are taken round by
round. Goal: (b)/(a) at most 1.5.

    python bench/read_yaml.py [PATH] [--rounds 5]   (default PATH:
        ../shared/bench-data/api.github.com.json from the repository root)
"""
import argparse
import json
import os
import tempfile

import yaml

from bench_support import GITHUB_DOCUMENT as DEFAULT, alternate, cpu_times, goal, machine_note, ratios, show, timed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("path", nargs="?", default=DEFAULT)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    started = cpu_times()
    print(machine_note())
    with open(args.path, encoding="utf-8") as f:
        document = json.load(f)
    text = yaml.dump(document, Dumper=yaml.CSafeDumper, allow_unicode=True, sort_keys=False)

    from mirovex.utils.file_db import AgentFileDB

    with tempfile.TemporaryDirectory() as tmp:
        db = AgentFileDB(db_path=os.path.join(tmp, "store.db"))
        db.file_db.add_file("/data/api.yaml", text)
        if db.load_yaml_file("/data/api.yaml") != yaml.load(text, Loader=yaml.CSafeLoader):
            raise SystemExit("the package's reader and the C loader read the document differently")
        cells = {
            "(a) yaml.load, C loader": lambda: yaml.load(text, Loader=yaml.CSafeLoader),
            "(b) AgentFileDB.load_yaml_file": lambda: db.load_yaml_file("/data/api.yaml"),
            "(c) yaml.load, pure loader": lambda: yaml.load(text, Loader=yaml.SafeLoader),
        }
        # Each read builds the whole document anew: no warm-up run between rounds.
        t = alternate({name: timed(fn) for name, fn in cells.items()}, args.rounds, warm=lambda name: None)

    print(machine_note(started))
    print(f"document: {args.path} as YAML ({len(text) / 1024 / 1024:.1f} MB)")
    print(f"{args.rounds} alternating rounds; seconds as median [min .. max]")
    for name in cells:
        print(f"{name:34}{show(t[name], digits=3):>26}")
    a, b, c = (t[name] for name in cells)
    print(f"ratio (b)/(a) time: {goal(ratios(b, a), '<= 1.5', lambda m: m <= 1.5)}")
    print(f"ratio (b)/(c) time: {show(ratios(b, c))}")


if __name__ == "__main__":
    main()
