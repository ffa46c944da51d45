#!/usr/bin/python3
"""Writes small labelling weight files that cost a careless loader or
labeller much more than their size, and a scan input for them, so that the
memory and time a scan takes on them can be measured by hand:

    /usr/bin/python3 bench/make_hostile_forests.py OUT_DIR
    /usr/bin/time -v build/auditor/quorvane-marrowgate scan -m bench \\
        -s OUT_DIR/flag-all-svm.json -f OUT_DIR/wide-votes.json.gz \\
        jsonl-file -p OUT_DIR/records.jsonl

Files (all gzip at level 9, each well under 1 MB):
  wide-votes.json.gz  one tree whose single leaf votes for every one of
                      50 000 000 labels (`n_labels` 50 000 000)
  node-bomb.json.gz   7 000 trees, each a full binary tree of 2047 nodes
                      that carry nothing but their children (14.3 M nodes)
  tree-bomb.json.gz   2 100 000 trees of one empty node each, padded after
                      the gzip member to just under 1 MB
  tier-bomb.json.gz   8 000 000 tiers without trees, padded to just under
                      1 MB
  mean-bomb.json.gz   a top-level `feature_mean` of 100 000 000 zeros,
                      padded to just under 1 MB
  tier-mean-bomb.json.gz  8 tiers, each with a `feature_mean` of
                      12 500 000 zeros and no trees, padded to just under
                      1 MB
  long-key.json.gz    a valid forest whose first key, unknown, is 300 000 000
                      bytes long
  long-variant.json.gz  a forest whose `embedding_model` is a name of
                      300 000 000 bytes
  long-number.json.gz  a valid forest whose `tier_vote_decay` is written
                      with 300 000 000 digits (its value is about 1.1)
  flag-all-svm.json   a linear screening model that flags every record of
                      records.jsonl
  records.jsonl       8 records of 4 values

Only the standard library is used.
"""
import gzip
import json
import os
import sys

WIDTH = 4
HEAD = '"n_estimators": 1, "max_depth": 12, "min_samples_split": 2, "bootstrap": false'


def write_gzip(path, parts, pad_to=None):
    """Writes the text of `parts` (an iterable of str) as one gzip member,
    then zero bytes up to `pad_to` bytes, which no reader decodes."""
    with open(path, "wb") as raw:
        with gzip.GzipFile(fileobj=raw, mode="wb", compresslevel=9, mtime=0) as f:
            for part in parts:
                f.write(part.encode())
        if pad_to is not None and raw.tell() < pad_to:
            raw.write(b"\0" * (pad_to - raw.tell()))
    print(f"{path}: {os.path.getsize(path)} bytes")


def wide_votes(n_labels=50_000_000, chunk=100_000):
    yield '{"trees": [{"root": {"prediction": ['
    block = "true," * chunk
    for _ in range(n_labels // chunk - 1):
        yield block
    yield "true," * (chunk - 1) + "true"
    yield f']}}, "max_depth": 1, "min_samples_split": 2, "n_labels": {n_labels}}}], '
    yield f'{HEAD}, "n_labels": {n_labels}, "n_features": {WIDTH}}}'


def full_tree(depth):
    if depth == 0:
        return "{}"
    child = full_tree(depth - 1)
    return '{"left":' + child + ',"right":' + child + "}"


def node_bomb(n_trees=7_000, depth=10):
    tree = '{"root":' + full_tree(depth) + ',"max_depth":0,"min_samples_split":0,"n_labels":0}'
    yield '{"trees": ['
    for t in range(n_trees):
        yield ("," if t else "") + tree
    yield f'], {HEAD}, "n_labels": 2, "n_features": {WIDTH}}}'


def tree_bomb(n_trees=2_100_000, chunk=10_000):
    yield '{"trees": ['
    one = '[{},0,0,null,0]'
    block = ",".join([one] * chunk)
    for i in range(n_trees // chunk):
        yield ("," if i else "") + block
    yield f'], {HEAD}, "n_labels": 2, "n_features": {WIDTH}}}'


def tier_bomb(n_tiers=8_000_000, chunk=10_000):
    yield '{"tiers": ['
    block = ",".join(['{"dim":1,"trees":[]}'] * chunk)
    for i in range(n_tiers // chunk):
        yield ("," if i else "") + block
    yield f'], {HEAD}, "n_labels": 2}}'


def zeros(n, chunk=1_000_000):
    """n zeros separated by commas, in pieces."""
    block = "0," * chunk
    for _ in range(n // chunk - 1):
        yield block
    yield "0," * (chunk - 1) + "0"


def mean_bomb(n_values=100_000_000):
    yield '{"feature_mean": ['
    yield from zeros(n_values)
    yield f'], {HEAD}, "n_labels": 2, "n_features": {WIDTH}}}'


def tier_mean_bomb(n_tiers=8, n_values=12_500_000):
    yield '{"tiers": ['
    for t in range(n_tiers):
        yield ("," if t else "") + f'{{"dim": {WIDTH}, "feature_mean": ['
        yield from zeros(n_values)
        yield '], "trees": []}'
    yield f'], {HEAD}, "n_labels": 2}}'


def long_text(n_bytes, char="x", chunk=1_000_000):
    """n_bytes of `char`, in pieces."""
    block = char * chunk
    for _ in range(n_bytes // chunk):
        yield block
    yield char * (n_bytes % chunk)


def long_key(n_bytes=300_000_000):
    yield '{"'
    yield from long_text(n_bytes)
    yield f'": 1, {HEAD}, "n_labels": 2, "n_features": {WIDTH}}}'


def long_variant(n_bytes=300_000_000):
    yield '{"embedding_model": "'
    yield from long_text(n_bytes)
    yield f'", {HEAD}, "n_labels": 2, "n_features": {WIDTH}}}'


def long_number(n_digits=300_000_000):
    yield '{"tier_vote_decay": '
    yield from long_text(n_digits, "1")
    yield f'e-{n_digits - 1}, {HEAD}, "n_labels": 2, "n_features": {WIDTH}}}'


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write_gzip(os.path.join(out, "wide-votes.json.gz"), wide_votes())
    write_gzip(os.path.join(out, "node-bomb.json.gz"), node_bomb())
    write_gzip(os.path.join(out, "tree-bomb.json.gz"), tree_bomb(), pad_to=1_000_000)
    write_gzip(os.path.join(out, "tier-bomb.json.gz"), tier_bomb(), pad_to=1_000_000)
    write_gzip(os.path.join(out, "mean-bomb.json.gz"), mean_bomb(), pad_to=1_000_000)
    write_gzip(os.path.join(out, "tier-mean-bomb.json.gz"), tier_mean_bomb(), pad_to=1_000_000)
    write_gzip(os.path.join(out, "long-key.json.gz"), long_key())
    write_gzip(os.path.join(out, "long-variant.json.gz"), long_variant())
    write_gzip(os.path.join(out, "long-number.json.gz"), long_number())
    svm = {"bias": -0.5, "support_vectors": [[1.0] + [0.0] * (WIDTH - 1)], "support_labels": [1.0],
           "alphas": [1.0], "c": 1.0, "kernel_type": "Linear", "gamma": 1.0, "feature_mean": None}
    with open(os.path.join(out, "flag-all-svm.json"), "w") as f:
        json.dump(svm, f)
    with open(os.path.join(out, "records.jsonl"), "w") as f:
        for i in range(8):
            f.write(json.dumps({"id": f"r{i}", "embedding": [1.0] + [0.0] * (WIDTH - 1)}) + "\n")


if __name__ == "__main__":
    main()
