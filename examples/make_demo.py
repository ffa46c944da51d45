#!/usr/bin/python3
"""Makes the demo data under examples/: a small embedding file and the two
classifier weight files, all synthetic.

The embeddings are random unit vectors of width 128 in the space
"jina-v5-nano-retrieval": clean records come from a diffuse cloud, PII
records from tight clusters, one cluster per fine label. A kernel SVM
separates the two groups and a multi-label random forest learns the fine
labels. Run by hand (needs Debian's python3-sklearn); the outputs are
committed:

    /usr/bin/python3 examples/make_demo.py
"""
import gzip
import json
import os

import numpy as np
from sklearn.ensemble import RandomForestClassifier
from sklearn.svm import SVC

HERE = os.path.dirname(os.path.abspath(__file__))
DIM = 128
N_FINE = 16
rng = np.random.default_rng(20261215)


def unit(v):
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


centres = unit(rng.normal(size=(N_FINE, DIM)))
clean_centre = unit(rng.normal(size=DIM))


def make_clean(n):
    return unit(clean_centre + 0.9 * rng.normal(size=(n, DIM)) / np.sqrt(DIM) * 4)


def make_pii(n):
    xs, ys = [], []
    for _ in range(n):
        k = 1 if rng.random() < 0.7 else 2
        labels = rng.choice(N_FINE - 1, size=k, replace=False)
        v = sum(centres[l] for l in labels) + 0.5 * rng.normal(size=DIM) / np.sqrt(DIM)
        y = np.zeros(N_FINE, dtype=int)
        y[labels] = 1
        xs.append(unit(v))
        ys.append(y)
    return np.array(xs), np.array(ys)


# Training data.
x_clean = make_clean(600)
x_pii, y_pii = make_pii(600)
x_train = np.vstack([x_clean, x_pii]).astype(np.float32)
y_flag = np.concatenate([np.zeros(len(x_clean)), np.ones(len(x_pii))])

svm = SVC(kernel="rbf", gamma=1.0, C=10.0).fit(x_train, y_flag)
dual = svm.dual_coef_[0]
svm_doc = {
    "bias": float(svm.intercept_[0]),
    "support_vectors": [[float(v) for v in row] for row in svm.support_vectors_.astype(np.float32)],
    "support_labels": [1.0 if c > 0 else -1.0 for c in dual],
    "alphas": [float(abs(c)) for c in dual],
    "c": 10.0,
    "kernel_type": "Rbf",
    "gamma": 1.0,
    "feature_mean": None,
    "embedding_model": "jina-v5-nano-retrieval",
}

forest = RandomForestClassifier(n_estimators=25, max_depth=10, min_samples_split=2, bootstrap=True,
                                random_state=7).fit(x_pii.astype(np.float32), y_pii)


def export_node(tree, i):
    t = tree.tree_
    if t.children_left[i] == -1:
        # value: [n_outputs, n_classes]; a label votes when its positive
        # class holds the majority at the leaf.
        value = t.value[i]
        votes = []
        for out in range(N_FINE):
            row = value[out]
            votes.append(bool(len(row) > 1 and row[1] > row[0]))
        return {"prediction": votes}
    return {
        "feature_idx": int(t.feature[i]),
        "threshold": float(np.float32(t.threshold[i])),
        "left": export_node(tree, t.children_left[i]),
        "right": export_node(tree, t.children_right[i]),
    }


forest_doc = {
    "trees": [
        {"root": export_node(est, 0), "max_depth": 10, "min_samples_split": 2, "max_features": None,
         "n_labels": N_FINE}
        for est in forest.estimators_
    ],
    "n_estimators": 25,
    "max_depth": 10,
    "min_samples_split": 2,
    "max_features": None,
    "bootstrap": True,
    "n_labels": N_FINE,
    "n_features": DIM,
    "feature_mean": None,
    "embedding_model": "jina-v5-nano-retrieval",
}

with open(os.path.join(HERE, "demo-svm.json"), "w") as f:
    json.dump(svm_doc, f)
with gzip.open(os.path.join(HERE, "demo-forest.json.gz"), "wt", compresslevel=9) as f:
    json.dump(forest_doc, f)

# The demo input: 400 records, one in eight carrying PII, shuffled.
x_c = make_clean(350)
x_p, _ = make_pii(50)
records = [(f"doc-{i:04d}", v) for i, v in enumerate(np.vstack([x_c, x_p]))]
order = rng.permutation(len(records))
with open(os.path.join(HERE, "embeddings.jsonl"), "w") as f:
    for j, idx in enumerate(order):
        _, v = records[idx]
        f.write(json.dumps({"id": f"doc-{j:04d}", "embedding": [float(np.float32(x)) for x in v]}) + "\n")

print("support vectors:", len(dual), "forest trees:", len(forest.estimators_))
