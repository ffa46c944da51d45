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
with open(os.path.join(HERE, "demo-forest.json.gz"), "wb") as raw:
    with gzip.GzipFile(fileobj=raw, mode="wb", compresslevel=9, mtime=0) as f:
        f.write(json.dumps(forest_doc).encode())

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

# The expected report for the demo input, computed here independently of
# the program: the RBF decision function in double precision and the forest
# walk as the weight file describes it. The placeholders @TIMESTAMP@,
# @MODEL@ and @INPUT@ stand for the run's metadata values.
FINE_TO_COLLAPSED = [2, 1, 3, 5, 2, 6, 0, 2, 7, 4, 0, 2, 8, 0, 1, 9]
COLLAPSED = ["Name", "Address", "NumericIdentifier", "CreditCardNumber", "SocialSecurityNumber",
             "DateOfBirth", "Email", "Password", "PhoneNumber", "Unspecified"]
METRIC_KEYS = ["address", "credit_card_number", "date_of_birth", "email", "name", "numeric_identifier",
               "password", "phone_number", "social_security_number", "unspecified"]
KEY_OF = {"Address": "address", "CreditCardNumber": "credit_card_number", "DateOfBirth": "date_of_birth",
          "Email": "email", "Name": "name", "NumericIdentifier": "numeric_identifier", "Password": "password",
          "PhoneNumber": "phone_number", "SocialSecurityNumber": "social_security_number",
          "Unspecified": "unspecified"}

sv = np.array(svm_doc["support_vectors"], dtype=np.float64)
coef = np.array(svm_doc["alphas"], dtype=np.float64) * np.array(svm_doc["support_labels"], dtype=np.float64)


def walk(node, x):
    while True:
        if "left" not in node and "right" not in node:
            return node
        v, t = x[node["feature_idx"]], np.float32(node["threshold"])
        child = node["left"] if v <= t else node["right"]
        node = child


summary = {k: 0 for k in ["total_embeddings", "total_pii_embeddings"] + METRIC_KEYS}
details = []
closest = 1e9
with open(os.path.join(HERE, "embeddings.jsonl")) as f:
    for line in f:
        rec = json.loads(line)
        x = np.array(rec["embedding"], dtype=np.float32)
        summary["total_embeddings"] += 1
        d2 = ((x.astype(np.float64)[None, :] - sv) ** 2).sum(axis=1)
        decision = float((coef * np.exp(-svm_doc["gamma"] * d2)).sum() + svm_doc["bias"])
        closest = min(closest, abs(decision))
        if decision < 0:
            continue
        votes = np.zeros(N_FINE, dtype=np.float32)
        for tree in forest_doc["trees"]:
            leaf = walk(tree["root"], x)
            for i, on in enumerate(leaf.get("prediction") or []):
                if on:
                    votes[i] += np.float32(1.0)
        probs = votes / np.float32(len(forest_doc["trees"]))
        labels = [COLLAPSED[FINE_TO_COLLAPSED[i]] for i in range(N_FINE) if probs[i] >= np.float32(0.4)]
        if not labels:
            labels = ["Unspecified"]
        unique = list(dict.fromkeys(labels))
        summary["total_pii_embeddings"] += 1
        for label in unique:
            summary[KEY_OF[label]] += 1
        details.append({"id": rec["id"], "labels": unique})

summary["cancelled"] = False
compact = dict(separators=(",", ":"), ensure_ascii=False)
report = ('{"metadata":{"timestamp":"@TIMESTAMP@","model":"@MODEL@","input_source":{"jsonl":"@INPUT@"}},'
          '"pii_summary":' + json.dumps(summary, **compact) + ',"pii_details":[' +
          ",".join(json.dumps(d, **compact) for d in details) + "]}")
with open(os.path.join(HERE, "expected-demo-report.json"), "w") as f:
    f.write(report)
print("flagged:", summary["total_pii_embeddings"], "of", summary["total_embeddings"],
      "closest decision value to 0:", closest)
