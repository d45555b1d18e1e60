"""zem.vocab.build: counts, the minimum count, the size limit, special tokens and order."""

import collections
import inspect
import pickle
import re
from functools import reduce

import pytest
from hypothesis import given
from hypothesis import strategies as st

from zem import files
from zem.vocab import (
    Tally,
    bounds,
    build,
    by_key,
    check,
    combine,
    from_counts,
    from_ordered,
    from_shards,
    joined,
    merge,
    outline,
    ranges,
    summarize,
)

# Counts: the 6, cat 3, saw 2, hat 3, end 1, dog 1 (cat and hat tie; cat first).
TOKENS = "the cat saw the hat the end cat hat the saw dog the hat cat the".split()


def symbols_counts(v):
    return v.alphabet.symbols, v.counts


@pytest.mark.parametrize(
    "options, symbols, counts",
    [
        ({}, ["the", "cat", "saw", "hat", "end", "dog"], [6, 3, 2, 3, 1, 1]),
        ({"min_count": 2}, ["the", "cat", "saw", "hat"], [6, 3, 2, 3]),
        ({"min_count": 7}, [], []),
        ({"order": "count"}, ["the", "cat", "hat", "saw", "end", "dog"], [6, 3, 3, 2, 1, 1]),
        # The most frequent kept, numbered in order of first appearance.
        ({"max_size": 3}, ["the", "cat", "hat"], [6, 3, 3]),
        ({"max_size": 2}, ["the", "cat"], [6, 3]),  # the tie at the cut goes to the one seen first
        ({"max_size": 5}, ["the", "cat", "saw", "hat", "end"], [6, 3, 2, 3, 1]),
        ({"max_size": 0}, [], []),
        ({"max_size": 99}, ["the", "cat", "saw", "hat", "end", "dog"], [6, 3, 2, 3, 1, 1]),
        ({"max_size": 4, "order": "count"}, ["the", "cat", "hat", "saw"], [6, 3, 3, 2]),
        # min_count first, then the size limit on what is left.
        ({"min_count": 3, "max_size": 5}, ["the", "cat", "hat"], [6, 3, 3]),
        # Special tokens first, in the order given, counted as they appear (0 if never).
        ({"specials": ["<pad>", "<unk>"]}, ["<pad>", "<unk>", "the", "cat", "saw", "hat", "end", "dog"],
         [0, 0, 6, 3, 2, 3, 1, 1]),
        ({"specials": ["hat", "<unk>"], "order": "count"}, ["hat", "<unk>", "the", "cat", "saw", "end", "dog"],
         [3, 0, 6, 3, 2, 1, 1]),
        # Kept whatever min_count says; counted in max_size.
        ({"specials": ["dog", "<unk>"], "min_count": 2}, ["dog", "<unk>", "the", "cat", "saw", "hat"],
         [1, 0, 6, 3, 2, 3]),
        ({"specials": ["<unk>"], "max_size": 3}, ["<unk>", "the", "cat"], [0, 6, 3]),
        ({"specials": ["<unk>", "cat"], "max_size": 2}, ["<unk>", "cat"], [0, 3]),
        # Ties by text: at the cut and in the order by count; the order of first appearance otherwise.
        ({"order": "count", "ties": "text"}, ["the", "cat", "hat", "saw", "dog", "end"], [6, 3, 3, 2, 1, 1]),
        ({"max_size": 5, "ties": "text"}, ["the", "cat", "saw", "hat", "dog"], [6, 3, 2, 3, 1]),
        ({"max_size": 5, "ties": "first"}, ["the", "cat", "saw", "hat", "end"], [6, 3, 2, 3, 1]),
        ({"ties": "text"}, ["the", "cat", "saw", "hat", "end", "dog"], [6, 3, 2, 3, 1, 1]),
        ({"specials": ["saw"], "order": "count", "ties": "text", "min_count": 1}, ["saw", "the", "cat", "hat", "dog",
                                                                                 "end"], [2, 6, 3, 3, 1, 1]),
    ],
    ids=lambda x: repr(x) if isinstance(x, dict) else "",
)
def test_build(options, symbols, counts):
    v = build(TOKENS, **options)
    assert symbols_counts(v) == (symbols, counts)
    assert v.alphabet.get_indexes(symbols) == list(range(len(symbols)))
    # Counted in parts and merged in order, as zem vocab -j N does: the same.
    seen = collections.Counter(TOKENS[:7])
    seen.update(collections.Counter(TOKENS[7:]))
    assert symbols_counts(from_counts(seen, **options)) == (symbols, counts)


@pytest.mark.parametrize("options", [{}, {"order": "count"}, {"max_size": 9}])
def test_tokens_counted_less_than_once_are_not_kept(options):
    # A Counter left with such counts by subtract(): min_count 1 holds for them too.
    seen = collections.Counter({"the": 2, "cat": 0, "hat": 1, "dog": -1})
    assert symbols_counts(from_counts(seen, **options)) == (["the", "hat"], [2, 1])


def test_ties_by_text_order_by_code_point():
    # As the UTF-8 bytes sort: capitals before small letters, é (U+00E9) after z, an emoji last.
    tokens = ["é", "z", "😀", "Z", "b", "a", "b"]
    assert build(tokens, order="count", ties="text").alphabet.symbols == ["b", "Z", "a", "z", "é", "😀"]


@pytest.mark.parametrize("tokens", ["the cat the", b"the cat", bytearray(b"the")], ids=["str", "bytes", "bytearray"])
def test_a_bare_string_is_refused_with_the_fix(tokens):
    kind = type(tokens).__name__
    with pytest.raises(TypeError, match=re.escape(f"not a bare {kind}, whose items are its characters: for its "
                                                  "words, pass text.split()")):
        build(tokens)
    with pytest.raises(TypeError, match=re.escape(f"not a bare {kind}")):
        summarize(tokens)
    with pytest.raises(TypeError, match="specials must be a sequence of tokens, not a bare str"):
        build(["the"], specials="<unk>")
    # A tuple or list of them is a document of tokens.
    assert build(["the cat", b"the"]).alphabet.symbols == ["the cat", b"the"]


@pytest.mark.parametrize(
    "options, message",
    [
        ({"min_count": 0}, "min_count must be an integer of at least 1, not 0"),
        ({"min_count": 1.5}, "min_count must be an integer"),
        ({"max_size": -1}, "max_size must be None or an integer of at least 0, not -1"),
        ({"order": "last"}, "order must be one of first, count, not 'last'"),
        ({"ties": "last"}, "ties must be one of first, text, not 'last'"),
        ({"specials": ["<s>", "<unk>", "<s>"]}, "special token '<s>' given twice"),
        ({"specials": ["<s>", "<unk>"], "max_size": 1}, "max_size 1 leaves no room for the 2 special tokens"),
    ],
)
def test_unusable_options_are_refused_before_any_token_is_read(options, message):
    def tokens():
        raise AssertionError("read")
        yield

    with pytest.raises(ValueError, match=re.escape(message)):
        check(**options)
    with pytest.raises(ValueError, match=re.escape(message)):
        build(tokens(), **options)


def test_counts_are_those_of_counter_on_a_corpus():
    words = re.findall(r"\w+", inspect.getsource(collections))
    expected = collections.Counter(words)
    for options in ({}, {"order": "count"}, {"min_count": 3, "max_size": 200, "specials": ["<unk>"]}):
        v = build(iter(words), **options)
        assert v.counts == [expected[s] for s in v.alphabet.symbols]
    v = build(words)
    assert v.alphabet.symbols == list(dict.fromkeys(words))
    by_count = build(words, order="count").alphabet.symbols
    assert by_count == [w for w, _ in sorted(expected.items(), key=lambda kv: -kv[1])]


def test_any_hashable_token():
    v = build([3, (1, 2), 3, None, 3], specials=[None], order="count")
    assert symbols_counts(v) == ([None, 3, (1, 2)], [1, 3, 1])


# ---------------------------------------------------------------------------
# The counts file


def test_counts_file_lines_follow_the_alphabet(tmp_path):
    v = build(["a\tb", "c", "c", "\udcff"], specials=["<unk>"], order="count")
    path = str(tmp_path / "counts.tsv")
    files.save_counts(v.alphabet, v.counts, path)
    data = (tmp_path / "counts.tsv").read_bytes()
    # A tab inside a token stays: the count follows the last one.
    assert data == b"<unk>\t0\nc\t2\na\tb\t1\n\xff\t1\n"
    assert files.dumps_counts(v.alphabet, v.counts) == data


@pytest.mark.parametrize(
    "tokens, counts, error, message",
    [
        (["a", "b\nc"], [1, 1], files.FormatError, "cannot save symbol 1 ('b\\nc'): it holds a newline"),
        (["a", 2], [1, 1], files.FormatError, "cannot save symbol 1: an int, not a string"),
        (["a", "b"], [1], ValueError, "1 counts for an alphabet of 2 symbols"),
    ],
)
def test_counts_file_refusals(tmp_path, tokens, counts, error, message):
    alphabet = build(tokens).alphabet
    with pytest.raises(error, match=re.escape(message)):
        files.save_counts(alphabet, counts, str(tmp_path / "c.tsv"))
    assert list(tmp_path.iterdir()) == []  # refused before any file is made


# -- summaries of parts, merged ------------------------------------------------

def parts_of(tokens, cuts):
    cuts = sorted(c % (len(tokens) + 1) for c in cuts)
    return [tokens[a:b] for a, b in zip([0, *cuts], [*cuts, len(tokens)])]


def tree(summaries):
    # Merged as a balanced tree: what a cluster's reduction does.
    if len(summaries) <= 1:
        return merge(*summaries)
    half = len(summaries) // 2
    return merge(tree(summaries[:half]), tree(summaries[half:]))


@st.composite
def options(draw):
    specials = draw(st.lists(st.sampled_from(["a", "b", "<s>", 3]), unique=True, max_size=2))
    size = draw(st.none() | st.integers(len(specials), len(specials) + 6))
    return {"min_count": draw(st.integers(1, 3)), "max_size": size, "specials": specials,
            "order": draw(st.sampled_from(["first", "count"]))}


@given(tokens=st.lists(st.sampled_from(["a", "b", "c", "d", "e", "<s>", 3, (1, 2)]), max_size=40),
       cuts=st.lists(st.integers(0, 40), max_size=6), options=options())
def test_vocabulary_of_merged_parts_is_that_of_the_whole(tokens, cuts, options):
    whole = build(tokens, **options)
    summaries = [pickle.loads(pickle.dumps(summarize(p))) for p in parts_of(tokens, cuts)]
    for merged in (reduce(merge, summaries, collections.Counter()), tree(summaries), merge(*summaries)):
        assert list(merged.items()) == list(summarize(tokens).items())
        got = from_counts(merged, **options)
        assert (got.alphabet, got.counts) == (whole.alphabet, whole.counts)


@given(parts=st.lists(st.lists(st.sampled_from("abcdef"), max_size=8), min_size=3, max_size=3))
def test_merging_is_associative_order_included(parts):
    a, b, c = map(summarize, parts)
    assert list(merge(merge(a, b), c).items()) == list(merge(a, merge(b, c)).items())


@pytest.mark.parametrize(
    "summaries, items",
    [
        ([], []),
        ([{}, {}], []),
        ([{"x": 2}, {}], [("x", 2)]),
        # Plain dicts, as a summary comes back from JSON or another engine.
        ([{"b": 1, "a": 2}, {"a": 1, "c": 4}], [("b", 1), ("a", 3), ("c", 4)]),
        # A token's place is its first part's, wherever it was in a later one.
        ([{"a": 1}, {"b": 1, "c": 1}, {"c": 1, "a": 5}], [("a", 6), ("b", 1), ("c", 2)]),
    ],
)
def test_merge(summaries, items):
    before = [dict(s) for s in summaries]
    assert list(merge(*summaries).items()) == items
    assert summaries == before  # the parts' summaries are left as they were


# The shards joined into a summary for from_counts, or made the vocabulary at once (the
# way that makes no summary where order is first and no size limit is reached).
def by_ranges(shards, **options):
    # As the workers of vocab -j N end: each shard cut by keys that the outlines give (two
    # keys each, so that ranges come out uneven or empty), range i's pieces put in order of key.
    n = len(shards)
    cuts = bounds([outline(s, 2) for s in shards], n)
    cut = [ranges(s, cuts) for s in shards]
    in_order = [by_key([c[i] for c in cut]) for i in range(n)]
    tokens = [t for r in in_order for t in r[0]]
    counts = [c for r in in_order for c in r[2]]
    return from_ordered(tokens, counts, **options)


JOINS = {"joined": lambda shards, **options: from_counts(joined(shards), **options), "from_shards": from_shards,
         "ranges": by_ranges}


@pytest.mark.parametrize("join", JOINS.values(), ids=JOINS)
@given(tokens=st.lists(st.sampled_from(["a", "b", "c", "d", "e", "f", "<s>"]), max_size=40),
       cuts=st.lists(st.integers(0, 40), max_size=6), processes=st.integers(1, 3), options=options(),
       ties=st.sampled_from(["first", "text"]))
def test_vocabulary_of_shards_combined_is_that_of_the_whole(join, tokens, cuts, processes, options, ties):
    # As vocab -j N does it: parts dealt out to processes in input order, each
    # process's tally split into shards, a shard's pieces combined, then joined.
    options["specials"] = [s for s in options["specials"] if isinstance(s, str)]
    options = {**options, "ties": ties}
    tallies = [Tally() for _ in range(processes)]
    for part, tokens_of_part in enumerate(parts_of(tokens, cuts)):
        tallies[part % processes].add(part, tokens_of_part)
    split = [t.shards(processes) for t in tallies]
    kept = {k: options[k] for k in ("min_count", "max_size", "specials", "ties")}
    shards = [combine([s[i] for s in split], **kept) for i in range(processes)]
    got = join(shards, **options)
    whole = build(tokens, **options)
    assert (got.alphabet, got.counts) == (whole.alphabet, whole.counts)


@pytest.mark.parametrize(
    "outlines, n, cuts",
    [
        ([], 3, [1 << 64, 1 << 64]),  # nothing at all: every range but the first empty
        ([(0, []), (4, [1, 5, 9, 13])], 2, [9]),
        ([(4, [1, 5, 9, 13])], 1, []),
        # A shard twice the size of the other weighs twice as much.
        ([(2, [0, 100]), (4, [10, 20])], 2, [20]),
        # Fewer keys than ranges: the last ranges are empty, none is left out.
        ([(1, [7])], 3, [1 << 64, 1 << 64]),
        ([(3, [1, 2, 3])], 2, [3]),
    ],
)
def test_bounds_cut_by_the_outlines_sizes(outlines, n, cuts):
    assert bounds(outlines, n) == cuts


@pytest.mark.parametrize("cuts", [[], [0], [5], [3, 3], [1 << 64, 1 << 64], [2, 4, 9]])
def test_ranges_of_a_shard_hold_it_all_in_order(cuts):
    shard = (list("abcdef"), [1, 2, 3, 5, 8, 13], [6, 5, 4, 3, 2, 1])
    pieces = ranges(shard, cuts)
    assert len(pieces) == len(cuts) + 1
    assert tuple(sum((list(p[i]) for p in pieces), []) for i in range(3)) == shard
    for piece, low, high in zip(pieces, [0, *cuts], [*cuts, 1 << 64]):
        assert all(low <= k < high for k in piece[1])
