"""zem vocab --ties text against the tokenizers library's WordLevelTrainer: the ids that differ.

    bench/trainer_ties.py PEER_PYTHON [N_FILES]

PEER_PYTHON is an interpreter with a tokenizers release that still has its
trainers (0.x); run this script with the project's own. Both number the
whitespace-separated words of the first N_FILES (default 60) standard-library
modules, by name, with a minimum count of 3, the special tokens <unk> and
<pad>, at most 5,000 symbols, ordered by count; the trainer's own order breaks
ties by text, which --ties text asks of zem. Prints how many ids differ.
"""

import glob
import json
import os
import subprocess
import sys
import sysconfig
import tempfile

SPECIALS = ("<unk>", "<pad>")
MIN_COUNT, MAX_SIZE = 3, 5000

TRAINER_SCRIPT = """\
import json, sys
from tokenizers import Tokenizer, models, pre_tokenizers, trainers
tok = Tokenizer(models.WordLevel(unk_token="<unk>"))
tok.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
min_count, max_size, specials, paths = json.loads(sys.argv[1])
trainer = trainers.WordLevelTrainer(min_frequency=min_count, vocab_size=max_size, special_tokens=specials,
                                    show_progress=False)
tok.train(paths, trainer)
json.dump(tok.get_vocab(), sys.stdout)
"""


def corpus(n):
    return sorted(glob.glob(os.path.join(sysconfig.get_paths()["stdlib"], "*.py")))[:n]


def trainer_ids(peer, paths):
    settings = json.dumps([MIN_COUNT, MAX_SIZE, list(SPECIALS), paths])
    done = subprocess.run([peer, "-c", TRAINER_SCRIPT, settings], capture_output=True, text=True, check=True)
    return {token: index for token, index in json.loads(done.stdout).items()}


def zem_ids(paths, ties):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "v.zem")
        specials = [a for s in SPECIALS for a in ("--special", s)]
        command = [sys.executable, "-P", "-m", "zem", "vocab", "--min-count", str(MIN_COUNT), *specials,
                   "--max-size", str(MAX_SIZE), "--order", "count", "--ties", ties, "-o", out, *paths]
        subprocess.run(command, check=True)
        with open(out, encoding="utf-8", newline="\n") as f:
            return {token: index for index, token in enumerate(f.read().split("\n")[:-1])}


def differing(theirs, ours):
    return sum(theirs.get(token) != index for token, index in ours.items()) + len(theirs.keys() - ours.keys())


def main():
    peer = sys.argv[1]
    paths = corpus(int(sys.argv[2]) if len(sys.argv) > 2 else 60)
    theirs = trainer_ids(peer, paths)
    print(f"{len(paths)} files; the trainer numbered {len(theirs)} tokens")
    for ties in ("first", "text"):
        ours = zem_ids(paths, ties)
        print(f"--ties {ties}: {len(ours)} symbols, {differing(theirs, ours)} ids differ")


if __name__ == "__main__":
    main()
