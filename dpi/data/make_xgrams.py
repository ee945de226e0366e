#!/usr/bin/python3
"""Derives the x-gram lists of the DGA check from a word list (Debian's
wamerican-insane by default): the 552 most frequent letter pairs, the 127
least frequent ones and the 10,049 most frequent letter triples. Words are
lower-cased and kept when made of the letters a-z only; each distinct word
counts once. Ties are broken alphabetically so the output is reproducible.

Run once; the three lists are committed beside this script."""
import collections
import itertools
import os
import string
import sys

WORDS = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/dict/american-english-insane"
HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    words = set()
    with open(WORDS, encoding="utf-8", errors="replace") as f:
        for line in f:
            w = line.strip().lower()
            if w and all("a" <= c <= "z" for c in w):
                words.add(w)
    bi, tri = collections.Counter(), collections.Counter()
    for w in words:
        for i in range(len(w) - 1):
            bi[w[i:i + 2]] += 1
        for i in range(len(w) - 2):
            tri[w[i:i + 3]] += 1
    letters = string.ascii_lowercase
    all_bi = ["".join(p) for p in itertools.product(letters, repeat=2)]
    all_tri = ["".join(p) for p in itertools.product(letters, repeat=3)]
    common_bi = sorted(all_bi, key=lambda g: (-bi[g], g))[:552]
    rare_bi = sorted(all_bi, key=lambda g: (bi[g], g))[:127]
    common_tri = sorted(all_tri, key=lambda g: (-tri[g], g))[:10049]
    src = os.path.basename(WORDS)
    for name, items in (("xgrams_bigrams.txt", common_bi),
                        ("xgrams_bigrams_impossible.txt", rare_bi),
                        ("xgrams_trigrams.txt", common_tri)):
        with open(os.path.join(HERE, name), "w") as out:
            out.write("# Derived by make_xgrams.py from %s (%d words); one x-gram a line.\n"
                      % (src, len(words)))
            for g in sorted(items):
                out.write(g + "\n")


if __name__ == "__main__":
    main()
