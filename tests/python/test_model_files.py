"""Hostile model files and payloads: every one is refused with a ValueError or OSError that names
the file, within a small memory bound, and every fitted model survives save, load and pickle."""

import copy
import io
import json
import os
import pickle
import signal
import struct
import tracemalloc
import zipfile

import numpy as np
import pytest

try:
    import joblib
except ImportError:
    joblib = None

import vantorix
from vantorix import KMeans, PQKMeans, ProductQuantizer
from vantorix._persist import to_payload

MiB = 1 << 20
# Peak memory a refused file may cost above the model it honestly describes (small here).
PEAK_BOUND = 64 * MiB


@pytest.fixture(scope="module")
def x():
    rng = np.random.default_rng(3)
    centers = rng.normal(scale=6.0, size=(5, 16))
    return (centers[rng.integers(0, 5, 600)] + rng.normal(size=(600, 16))).astype(np.float32)


@pytest.fixture(scope="module")
def models(x):
    pq = ProductQuantizer(4, codebook_size=16, random_state=0).fit(x)
    return {
        "kmeans": KMeans(5, random_state=0).fit(x),
        # weights that do not sum to the row count: inertia_ is a mean over their sum
        "weighted": KMeans(5, random_state=0).fit(x, sample_weight=np.random.default_rng(1).uniform(0.1, 3.0, len(x))),
        "spherical": KMeans(5, random_state=0, spherical=True).fit(x / np.linalg.norm(x, axis=1, keepdims=True)),
        "opq": ProductQuantizer(4, codebook_size=16, opq_iterations=2, random_state=0).fit(x),
        "symmetric": PQKMeans(5, quantizer=pq, random_state=0).fit(x),
        "adc": PQKMeans(5, quantizer=pq, mode="adc", random_state=0).fit(x),
    }


# --- building files -------------------------------------------------------------------------


def payload(model):
    return {"vantorix_format": np.array(1, dtype=np.int64), **to_payload(model)}


def npy(arr):
    out = io.BytesIO()
    np.lib.format.write_array(out, np.asarray(arr), allow_pickle=False)
    return out.getvalue()


def npy_header(header: bytes, version=1):
    """A .npy prefix with a header of our own making."""
    size = struct.pack("<H", len(header)) if version == 1 else struct.pack("<I", len(header))
    return b"\x93NUMPY" + bytes([version, 0]) + size + header


def archive(members, method=zipfile.ZIP_DEFLATED):
    """Zip bytes from (name, bytes) pairs; names get their .npy suffix."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as z:
        for name, data in members:
            z.writestr(name + ".npy", data)
    return out.getvalue()


def model_file(fitted, **changes):
    """The saved model's archive with entries replaced (bytes or arrays) or removed (None)."""
    entries = {k: npy(v) for k, v in payload(fitted).items()}
    for key, value in changes.items():
        key = key.replace("__", "/")
        if value is None:
            entries.pop(key)
        else:
            entries[key] = value if isinstance(value, bytes) else npy(value)
    return archive(entries.items())


def with_params(model, **params):
    text = json.loads(str(payload(model)["params"]))
    text.update(params)
    return model_file(model, params=np.array(json.dumps(text)))


def bomb(model):
    """256 MiB of zeros (about 256 KB deflated) as a member whose shape the model cannot have."""
    entries = {k: npy(v) for k, v in payload(model).items()}
    entries.pop("state/cluster_centers_")
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries.items():
            z.writestr(name + ".npy", data)
        rows = 256 * MiB // (16 * 4)
        with z.open("state/cluster_centers_.npy", "w", force_zip64=True) as f:
            np.lib.format.write_array_header_1_0(f, {"descr": "<f4", "fortran_order": False, "shape": (rows, 16)})
            block = bytes(MiB)
            for _ in range(256):
                f.write(block)
    return out.getvalue()


def central_entry(data: bytes, name: str) -> int:
    """Offset of ``name``'s entry in the archive's central directory."""
    at = data.index(b"PK\x01\x02")
    while True:
        name_len, extra_len, comment_len = struct.unpack("<HHH", data[at + 28 : at + 34])
        if data[at + 46 : at + 46 + name_len] == name.encode():
            return at
        at += 46 + name_len + extra_len + comment_len


def patched(data: bytes, name: str, offset: int, fmt: str, value) -> bytes:
    """The archive with one field of ``name``'s central directory entry replaced."""
    at = central_entry(data, name) + offset
    return data[:at] + struct.pack(fmt, value) + data[at + struct.calcsize(fmt) :]


def forged_size(model):
    """A member whose listed uncompressed size is nearly 4 GiB."""
    return patched(model_file(model), "state/cluster_centers_.npy", 24, "<L", 0xFFFFFFF0)


def stored_with_flip(model, trailing: int):
    """Stored members; the centers member carries ``trailing`` extra bytes, and one bit of its
    first center flips after the checksum was computed."""
    entries = {k: npy(v) for k, v in payload(model).items()}
    entries["state/cluster_centers_"] += bytes(trailing)
    data = archive(entries.items(), zipfile.ZIP_STORED)
    header_len = len(npy(payload(model)["state/cluster_centers_"])) - 5 * 16 * 4
    local = data.index(b"state/cluster_centers_.npy")  # the local header's name
    first = local + len("state/cluster_centers_.npy") + header_len
    extra_len = struct.unpack("<H", data[local - 2 : local])[0]
    first += extra_len
    return data[: first + 3] + bytes([data[first + 3] ^ 0x40]) + data[first + 4 :]


def duplicated(model):
    entries = list({k: npy(v) for k, v in payload(model).items()}.items())
    with pytest.warns(UserWarning, match="Duplicate name"):
        return archive(entries + [("state/cluster_centers_", npy(np.zeros((5, 16), np.float32)))])


def method_99(model):
    return patched(model_file(model), "state/cluster_centers_.npy", 10, "<H", 99)


def encrypted(model):
    data = model_file(model)
    at = central_entry(data, "state/cluster_centers_.npy") + 8
    flags = struct.unpack("<H", data[at : at + 2])[0] | 0x1
    return data[:at] + struct.pack("<H", flags) + data[at + 2 :]


def many_members():
    """A member list of 100,000 entries: its size is checked before the zip reader loads it."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for i in range(100_000):
            z.writestr(f"state/m{i}.npy", b"")
    return out.getvalue()


def rotated(model, factor):
    return model_file(model, state__rotation_=(model.rotation_ * factor).astype(np.float32))


def symmetric_mismatch(model):
    codes = model.code_centers_.copy()
    codes[:, 0] = (codes[:, 0] + 1) % 16
    return model_file(model, state__code_centers_=codes)


def kmeans_as_quantizer(model, kmeans):
    entries = {k: v for k, v in payload(model).items() if not k.startswith("state/")}
    entries = {k: npy(v) for k, v in entries.items()}
    for key, value in to_payload(kmeans, "param/quantizer/").items():
        entries[key] = npy(value)
    return archive(entries.items())


# name -> (builder, what the message must say); every builder returns the file's bytes, or a
# path for files that are not regular.
HOSTILE = {
    "fifo": (lambda m, tmp: os.mkfifo(tmp / "fifo.npz") or tmp / "fifo.npz", "not a regular file"),
    "dev-zero": (lambda m, tmp: "/dev/zero", "not a regular file"),
    "directory": (lambda m, tmp: tmp, "not a regular file"),
    "empty": (lambda m, tmp: b"", "not a readable"),
    "not-a-zip": (lambda m, tmp: b"definitely not a model" * 100, "not a readable"),
    "truncated": (lambda m, tmp: model_file(m["kmeans"])[:-100], "not a readable"),
    "zip-bomb": (lambda m, tmp: bomb(m["kmeans"]), "cluster_centers_ has shape"),
    "forged-size": (lambda m, tmp: forged_size(m["kmeans"]), "claims 4294967280 bytes"),
    "trailing-bytes": (lambda m, tmp: stored_with_flip(m["kmeans"], 8192), "its header describes"),
    "crc": (lambda m, tmp: stored_with_flip(m["kmeans"], 0), "Bad CRC-32"),
    "duplicate": (lambda m, tmp: duplicated(m["kmeans"]), "appears twice"),
    "method-99": (lambda m, tmp: method_99(m["kmeans"]), "compression method 99"),
    "encrypted": (lambda m, tmp: encrypted(m["kmeans"]), "encrypted"),
    "many-members": (lambda m, tmp: many_members(), "lists 100000 members"),
    "unknown-member": (lambda m, tmp: archive([("../../etc/passwd", b"")]), "unexpected member"),
    "deep-json": (lambda m, tmp: model_file(m["kmeans"], params=np.array("[" * 50_000)), "nested too deeply"),
    "long-json": (lambda m, tmp: model_file(m["kmeans"], params=np.array("[" * 100_000)), "longer than"),
    "nan-json": (lambda m, tmp: model_file(m["kmeans"], params=np.array('{"max_iter": NaN}')), "NaN"),
    "header-braces": (lambda m, tmp: model_file(m["kmeans"], model=npy_header(b"{" * 5000, 2)), "header of 5000"),
    "header-bool-shape": (
        lambda m, tmp: model_file(
            m["kmeans"], model=npy_header(b"{'descr': '<f4', 'fortran_order': False, 'shape': (True, 16), }\n")
        ),
        "malformed header",
    ),
    "header-object": (
        lambda m, tmp: model_file(m["kmeans"], model=npy_header(b"{'descr': '|O', 'fortran_order': False, 'shape': (), }\n")),
        "malformed header",
    ),
    "header-huge-shape": (
        lambda m, tmp: model_file(
            m["kmeans"], state__labels_=npy_header(b"{'descr': '<i4', 'fortran_order': False, 'shape': (4000000000000,), }\n")
        ),
        "its header describes",
    ),
    "history-nan": (
        lambda m, tmp: model_file(m["kmeans"], state__inertia_history_=np.full(m["kmeans"].n_iter_, np.nan)),
        "non-finite",
    ),
    "history-length": (
        lambda m, tmp: model_file(m["kmeans"], state__inertia_history_=np.ones(m["kmeans"].n_iter_ + 1)),
        "one entry for each",
    ),
    "inertia-mismatch": (lambda m, tmp: model_file(m["kmeans"], state__inertia_=np.float64(1.0)), "inertia_ does not match"),
    "weight-sum-mismatch": (
        lambda m, tmp: model_file(m["weighted"], state__sample_weight_sum=np.float64(m["weighted"].labels_.size)),
        "inertia_ does not match inertia_history_ and sample_weight_sum",
    ),
    "inertia-infinite": (lambda m, tmp: model_file(m["kmeans"], state__inertia_=np.float64(np.inf)), "inertia_ is inf"),
    "labels-bomb": (
        lambda m, tmp: model_file(m["kmeans"], state__labels_=np.zeros(4 * MiB, np.int32)),
        "inertia_ does not match",
    ),
    "centers-nan": (
        lambda m, tmp: model_file(m["kmeans"], state__cluster_centers_=np.full((5, 16), np.nan, np.float32)),
        "non-finite",
    ),
    "spherical-not-unit": (
        lambda m, tmp: model_file(m["spherical"], state__cluster_centers_=m["spherical"].cluster_centers_ * 3),
        "unit-norm",
    ),
    "rotation-zero": (lambda m, tmp: rotated(m["opq"], 0.0), "not orthogonal"),
    "rotation-scaled": (lambda m, tmp: rotated(m["opq"], 3.0), "not orthogonal"),
    "adc-code-250": (
        lambda m, tmp: model_file(m["adc"], state__code_centers_=np.full((5, 4), 250, np.uint8)),
        "past the codebook size 16",
    ),
    "symmetric-mismatch": (lambda m, tmp: symmetric_mismatch(m["symmetric"]), "do not describe the same centers"),
    "adc-mismatch": (lambda m, tmp: symmetric_mismatch(m["adc"]), "do not describe the same centers"),
    "quantizer-is-kmeans": (lambda m, tmp: kmeans_as_quantizer(m["symmetric"], m["kmeans"]), "quantizer must be"),
    "random-state-negative": (lambda m, tmp: with_params(m["kmeans"], random_state=-1), "random_state must be"),
    "spherical-text": (lambda m, tmp: with_params(m["kmeans"], spherical="no"), "spherical must be True or False"),
    "max-iter-float": (lambda m, tmp: with_params(m["kmeans"], max_iter=2.5), "max_iter must be an int"),
}


def _alarm(signum, frame):
    raise TimeoutError("load did not return")


@pytest.mark.parametrize("case", HOSTILE.keys())
def test_a_hostile_file_is_refused_naming_it_within_the_memory_bound(models, tmp_path, case):
    build, reason = HOSTILE[case]
    made = build(models, tmp_path)
    if isinstance(made, bytes):
        path = tmp_path / f"model-{case}.npz"
        path.write_bytes(made)
    else:
        path = made
    previous = signal.signal(signal.SIGALRM, _alarm)
    signal.alarm(30)  # a FIFO used to block the open forever
    tracemalloc.start()
    try:
        with pytest.raises((ValueError, OSError)) as info:
            vantorix.load(path)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)
    message = str(info.value)
    assert str(path) in message and reason in message, message
    assert peak < PEAK_BOUND, f"{peak / MiB:.1f} MiB"


@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
def test_an_undecodable_file_name_is_shown_printably(tmp_path, as_bytes):
    raw = os.fsencode(tmp_path) + b"/bad-\xff\x1b.npz"
    with open(raw, "wb") as f:
        f.write(b"not a model")
    path = raw if as_bytes else os.fsdecode(raw)
    with pytest.raises(ValueError) as info:
        vantorix.load(path)
    message = str(info.value)
    message.encode("utf-8")  # printable: no lone surrogates
    assert "bad-\\udcff\\x1b.npz" in message and message.isprintable()
    with pytest.raises(FileNotFoundError, match="missing.npz: No such file"):
        vantorix.load(tmp_path / "missing.npz")
    with pytest.raises(TypeError):
        vantorix.load(None)


def test_a_failed_save_names_the_file(models):
    with pytest.raises(OSError, match="^\\[Errno 28\\] /dev/full: No space left on device$"):
        models["kmeans"].save("/dev/full")


# --- payloads and pickles -------------------------------------------------------------------


def misaligned(buffers):
    """Each out-of-band buffer copied to an odd address, as another process may hand it back."""
    out = []
    for b in buffers:
        raw = bytes(b.raw())
        holder = bytearray(len(raw) + 1)
        holder[1:] = raw
        out.append(memoryview(holder)[1:])
    return out


def assert_same_attributes(copied, model):
    """Every attribute but the native model equal to the last bit, nested models included."""
    assert type(copied) is type(model)
    ours, theirs = ({k: v for k, v in vars(m).items() if k != "_native"} for m in (copied, model))
    assert ours.keys() == theirs.keys()
    for key, value in theirs.items():
        if isinstance(value, np.ndarray):
            assert (ours[key].dtype, ours[key].shape, ours[key].tobytes()) == (value.dtype, value.shape, value.tobytes()), key
        elif hasattr(value, "_state"):
            assert_same_attributes(ours[key], value)
        else:
            assert type(ours[key]) is type(value) and ours[key] == value, key


@pytest.mark.parametrize("name", ["kmeans", "weighted", "spherical", "opq", "symmetric", "adc"])
def test_every_fitted_model_round_trips_also_from_misaligned_buffers(models, x, tmp_path, name):
    model = models[name]
    buffers = []
    data = pickle.dumps(model, protocol=5, buffer_callback=buffers.append)
    assert buffers  # the arrays really travelled out of band
    copies = [pickle.loads(data, buffers=misaligned(buffers)), pickle.loads(pickle.dumps(model)), copy.deepcopy(model)]
    model.save(tmp_path / "m.npz")
    copies.append(vantorix.load(tmp_path / "m.npz"))
    if joblib is not None:  # what GridSearchCV and cross_validate hand between processes
        joblib.dump(model, tmp_path / "m.joblib")
        copies.append(joblib.load(tmp_path / "m.joblib"))
    rows = x if name != "spherical" else x / np.linalg.norm(x, axis=1, keepdims=True)
    for copied in copies:
        assert_same_attributes(copied, model)
        out, expected = (copied.encode(rows), model.encode(rows)) if name == "opq" else (copied.predict(rows), model.predict(rows))
        np.testing.assert_array_equal(out, expected)
        if name in ("kmeans", "spherical"):
            # predict runs on the very centers that were saved, to the last bit: a spherical model's
            # are not normalised again (that moved the last bits of about 40% of them)
            np.testing.assert_array_equal(copied._native.cluster_centers, model.cluster_centers_)


@pytest.mark.parametrize(
    "change, message",
    [
        ({"state/cluster_centers_": [[1.0] * 16] * 5}, "not an array"),
        ({"state/cluster_centers_": np.array([None] * 5)}, "dtype object"),
        ({"model": 7}, "not an array"),
        ({("tuple",): np.zeros(1)}, "unexpected entry"),
    ],
    ids=["list", "object-array", "int", "non-str-key"],
)
def test_a_tampered_payload_is_a_value_error(models, change, message):
    from vantorix._persist import from_payload

    tampered = {**payload(models["kmeans"]), **change}
    with pytest.raises(ValueError, match=message):
        from_payload(tampered)
    with pytest.raises(ValueError, match="payload is a dict"):
        from_payload([("vantorix_format", 1)])


def test_big_endian_entries_load_like_native_ones(models, x):
    from vantorix._persist import from_payload

    swapped = {k: v.astype(v.dtype.newbyteorder(">")) if v.dtype.kind in "iuf" else v for k, v in payload(models["adc"]).items()}
    np.testing.assert_array_equal(from_payload(swapped).predict(x), models["adc"].predict(x))


# --- fits whose results are not finite -----------------------------------------------------


@pytest.mark.parametrize(
    "make, fit",
    [
        (lambda x: KMeans(5, init="random", random_state=0).fit(x), lambda m, x: m.fit(x * np.float32(5e18))),
        (lambda x: KMeans(5, random_state=0).fit(x), lambda m, x: m.fit(x * np.float32(5e18))),
        (
            # codewords that are finite, but whose distances are not
            lambda x: PQKMeans(
                5, quantizer=ProductQuantizer(4, codebook_size=16, random_state=0).fit(x * np.float32(5e18)), mode="adc", random_state=0
            ).fit(x),
            lambda m, x: m.fit(x * np.float32(5e18)),
        ),
        (
            lambda x: ProductQuantizer(4, codebook_size=16, random_state=0).fit(x),
            lambda m, x: m.fit(x, sample_weight=np.full(len(x), 3e38)),
        ),
    ],
    ids=["kmeans", "kmeans++", "pqkmeans", "pq-weights"],
)
def test_a_fit_that_overflows_float32_fails_before_it_commits(x, make, fit):
    model = make(x)
    before = pickle.dumps(model)
    with pytest.raises(ValueError, match="overflow float32"):
        fit(model, x)
    assert pickle.dumps(model) == before
