"""python -m zem: the zem command."""

from zem.cli import program

if __name__ == "__main__":
    program()
