"""python -m zem: the zem command."""

from zem.cli import main

if __name__ == "__main__":
    raise SystemExit(main())
