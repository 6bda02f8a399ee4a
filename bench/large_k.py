"""Many rows into many clusters: `vantorix.KMeans` with its defaults beside SuperKMeans and FAISS on
the same rows, with time, peak memory and quality.

The rows are near real ones: the shared sentence embeddings (or SIFT descriptors), each repeated
with small Gaussian noise and, for the embeddings, renormalised, for any number of rows. The
generator is deterministic (row i depends on i and the seed only), so every library and every
run sees the same rows. It keeps the real data's cluster structure for time and memory; it does
not replace real data for quality.

Every run happens in its own process, which builds the rows, resets its peak-memory mark and
runs one fit; "peak above data" is its peak resident memory above what it held with the rows
loaded. Quality is the exact mean squared distance to the nearest returned center over a fixed
sample of SCORE_ROWS rows (scoring every row against 16k centers would take longer than the fits).

A second table checks the two-level route against a flat fit from the same start with the same
passes, on a subsample small enough for the flat fit.

Run: PYTHONPATH=python python3 bench/large_k.py   (optional filters: job names, or "flat" for the check)
"""

from __future__ import annotations

import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from common import DATA, THREADS, pin_threads, write_report  # noqa: E402

pin_threads()

import numpy as np  # noqa: E402

SCORE_ROWS = 100_000
# FAISS and flat fits measure every row against every center each pass: skipped above this many
# row x center x dimension products per pass (300k x 4096 x 384 took FAISS 6 minutes on 2 cores).
FLAT_MAX_WORK = 2e11

# (label, shared data file, rows, k, renormalise)
JOBS = [
    ("MiniLM-like 300k x 384", "minilm384_debian_descriptions", 300_000, 4096, True),
    ("MiniLM-like 1M x 384", "minilm384_debian_descriptions", 1_000_000, 16384, True),
]


def near_real_rows(name: str, n: int, seed: int = 0, noise: float = 0.25, normalise: bool = True) -> np.ndarray:
    """n rows near the shared set `name`: row i is base row perm[i % len(base)] plus Gaussian noise of
    `noise` times the base's per-column standard deviation, renormalised when asked. Built in steps of
    65,536 rows, each from its own seeded generator, so any n gives the same first rows."""
    base = np.ascontiguousarray(np.load(DATA / f"{name}.npy"), dtype=np.float32)
    perm = np.random.default_rng(seed).permutation(len(base))
    scale = (noise * base.std(axis=0)).astype(np.float32)
    out = np.empty((n, base.shape[1]), dtype=np.float32)
    step = 65536
    for s in range(0, n, step):
        m = min(step, n - s)
        rng = np.random.default_rng([seed, s // step])
        block = base[perm[np.arange(s, s + m) % len(base)]]
        block += rng.standard_normal(block.shape, dtype=np.float32) * scale
        if normalise:
            block /= np.linalg.norm(block, axis=1, keepdims=True)
        out[s : s + m] = block
    return out


CHILD = r"""
import json, sys, time
sys.path.insert(0, {here!r})
from common import pin_threads
pin_threads()
import numpy as np
from large_k import near_real_rows

def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])

x = near_real_rows({name!r}, {n}, normalise={normalise})
k = {k}
{setup}
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = rss_kib("VmRSS")
start = time.perf_counter()
centers = run()
seconds = time.perf_counter() - start
np.save({out!r}, np.ascontiguousarray(centers, dtype=np.float32))
print(json.dumps({{"seconds": seconds, "peak_extra_kib": rss_kib("VmHWM") - before, "data_bytes": int(x.nbytes)}}))
"""

RUNS = {
    "vantorix.KMeans defaults": """
import vantorix
def run():
    return vantorix.KMeans(k, random_state=0).fit(x).cluster_centers_
""",
    "SuperKMeans defaults": """
import superkmeans
def run():
    return superkmeans.SuperKMeans(k, x.shape[1], n_threads=2).train(x)
""",
    "FAISS defaults": """
import faiss
def run():
    km = faiss.Kmeans(x.shape[1], k, seed=1)
    km.train(x)
    return km.centroids
""",
}


def have_module(name: str) -> bool:
    try:
        __import__(name)
        return True
    except ImportError:
        return False


def run_child(job, run_name: str, out: str) -> dict:
    _, name, n, k, normalise = job
    code = CHILD.format(here=str(HERE), name=name, n=n, normalise=normalise, k=k, setup=RUNS[run_name], out=out)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{run_name}: {done.stderr[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def score(x: np.ndarray, centers: np.ndarray) -> float:
    """Exact mean squared distance of the rows to their nearest center (float64 on the winners)."""
    from vantorix import _vantorix as vx

    native = vx._NativeDenseKMeans(len(centers))
    native.restore_cluster_centers(centers)
    labels = native.predict(x)
    diff = x.astype(np.float64) - centers[labels].astype(np.float64)
    return float((diff**2).sum(1).mean())


def flat_check(name: str, n: int, k: int, passes: int) -> list:
    """The two-level passes against flat exact Lloyd passes from the same start, on n rows."""
    from vantorix import _plan, _twolevel
    from vantorix import _vantorix as vx

    x = near_real_rows(name, n)
    groups = _twolevel.group_count(k, _plan.TWO_LEVEL_PROBES)
    t = time.perf_counter()
    centers, owner = _twolevel.start_centers(x, k, groups, min(n, _plan.TWO_LEVEL_SAMPLE_PER_CLUSTER * k),
                                             _plan.TWO_LEVEL_FINE_PASSES, 0, False)
    start_s = time.perf_counter() - t
    t = time.perf_counter()
    two = _twolevel.Passes(x, centers, owner, _plan.TWO_LEVEL_PROBES)
    for p in range(passes):
        two.assign()
        if p + 1 < passes:
            two.update()
    two_s = time.perf_counter() - t
    t = time.perf_counter()
    flat = vx._NativeDenseKMeans(k, iterations=passes)
    flat.fit_with(x, init_centers=centers)
    flat_s = time.perf_counter() - t
    exact_two = score(x, two.centers)
    nearest = vx._NativeDenseKMeans(k)
    nearest.restore_cluster_centers(two.centers)
    return [f"{name} {n} rows", k, passes, start_s, two_s, flat_s, two.distance_sum() / n, exact_two,
            flat.inertia_history[-1], exact_two / flat.inertia_history[-1],
            float(np.mean(two.labels != nearest.predict(x)))]


def main(selected: list[str]) -> None:
    rows = []
    for job in [j for j in JOBS if not selected or any(s in j[0] for s in selected)]:
        label, name, n, k, normalise = job
        x = near_real_rows(name, n, normalise=normalise)
        sample = x[np.sort(np.random.default_rng(1).choice(n, min(n, SCORE_ROWS), replace=False))]
        d = x.shape[1]
        del x
        for run_name in RUNS:
            module = {"vantorix.KMeans defaults": "vantorix", "SuperKMeans defaults": "superkmeans",
                      "FAISS defaults": "faiss"}[run_name]
            if not have_module(module):
                continue
            if run_name == "FAISS defaults" and n * k * d > FLAT_MAX_WORK:
                rows.append([label, k, run_name, "skipped: every pass measures every center", "", "", ""])
                continue
            with tempfile.TemporaryDirectory() as tmp:
                out = str(Path(tmp) / "centers.npy")
                r = run_child(job, run_name, out)
                centers = np.load(out)
            rows.append([label, k, run_name, round(r["seconds"], 2), round(r["peak_extra_kib"] / 1024),
                         round(r["data_bytes"] / 2**20), score(sample, centers)])
            print(rows[-1], flush=True)
    if rows:
        columns = ["job", "k", "run", "seconds", "peak above data MiB", "data MiB",
                   f"mean sq. distance ({SCORE_ROWS} rows)"]
        notes = (f"{THREADS} threads. Rows near real ones (see bench/large_k.py). FAISS runs only where a pass "
                 f"measures at most {FLAT_MAX_WORK:g} row x center x dimension products.")
        write_report("large_k", "Many rows into many clusters: defaults, time, peak memory, quality", columns, rows,
                     notes=notes, partial=bool(selected))
    if not selected or "flat" in selected:
        check = [flat_check("minilm384_debian_descriptions", 60_000, 1024, 8)]
        write_report("large_k_flat", "Two-level passes against flat exact passes from the same start",
                     ["rows", "k", "passes", "start s", "two-level s", "flat s", "two-level mean (own labels)",
                      "two-level mean (exact)", "flat mean", "ratio", "labels not the nearest"], check,
                     notes="The same start (the route's coarse cells and fine fits), then the same number of "
                     "passes: the route's (candidates from the 8 nearest cells) against exact Lloyd passes over "
                     "all rows. 'labels not the nearest': the share of rows whose label is not the nearest of "
                     "the route's own centers.")


if __name__ == "__main__":
    main(sys.argv[1:])
