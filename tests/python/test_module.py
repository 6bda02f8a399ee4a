import ast
import inspect
from pathlib import Path

import numpy as np

import pytest

from vantorix import _vantorix as vx


def test_simd_runtime_signature_and_default():
    assert str(inspect.signature(vx.simd_runtime)) == "()"
    assert vx.simd_runtime() in ("neon", "scalar")


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, "neon"),
        ("auto", "neon"),
        ("AUTO", "neon"),
        ("", "neon"),
        ("sse", "neon"),
        (" neon", "neon"),
        ("NEON", "neon"),
        ("off", "scalar"),
        ("NONE", "scalar"),
        ("Scalar", "scalar"),
        ("s-c_a-lar", "scalar"),
        ("avx2", "scalar"),
        ("AVX-512", "scalar"),
    ],
)
def test_simd_runtime_follows_the_environment(run_python, value, expected):
    env = {} if value is None else {"VANTORIX_SIMD": value}
    assert run_python("from vantorix import _vantorix as vx; print(vx.simd_runtime())", **env) == expected


def test_simd_choice_is_made_once(run_python):
    code = (
        "import os; from vantorix import _vantorix as vx; a = vx.simd_runtime();"
        "os.environ['VANTORIX_SIMD'] = 'off'; print(a, vx.simd_runtime())"
    )
    assert run_python(code) == "neon neon"


def test_module_registers_exactly_the_public_names_in_order(run_python):
    # a fresh interpreter: nothing imported or patched by other tests can add a name
    code = "from vantorix import _vantorix as vx; print(' '.join(n for n in vars(vx) if not n.startswith('__')))"
    assert run_python(code).split() == ["_NativeProductQuantizer", "_NativeDenseKMeans", "_NativePQKMeans", "simd_runtime"]
    assert not hasattr(vx, "analyze_k_candidates")
    assert callable(vx._NativePQKMeans.analyze_k_candidates)
    assert callable(vx._NativeProductQuantizer.from_codewords)


@pytest.mark.parametrize("cls", [vx._NativeProductQuantizer, vx._NativeDenseKMeans, vx._NativePQKMeans])
def test_every_constructor_and_method_has_a_signature(cls):
    assert cls.__module__ == "vantorix._vantorix"
    assert list(inspect.signature(cls).parameters)[0] in ("num_subquantizers", "k", "codewords")
    for name, member in vars(cls).items():
        if name.startswith("__") or isinstance(member, type(vx._NativeDenseKMeans.k)):
            continue  # properties
        sig = inspect.signature(getattr(cls, name))
        assert sig.parameters, name


CLASSES = [vx._NativeProductQuantizer, vx._NativeDenseKMeans, vx._NativePQKMeans]
# The stub shipped beside the module, so an installed package is checked against its own stub.
STUB = ast.parse(Path(vx.__file__).with_name("_vantorix.pyi").read_text())


def stub_members(body):
    """name -> (kind, FunctionDef) of the functions in a stub body; kind is "method", "staticmethod" or
    "property", from the decorators."""
    members = {}
    for node in body:
        if isinstance(node, ast.FunctionDef):
            decorators = {d.id for d in node.decorator_list if isinstance(d, ast.Name)}
            kind = next((d for d in ("staticmethod", "property") if d in decorators), "method")
            members[node.name] = (kind, node)
    return members


def native_kind(member):
    if isinstance(member, staticmethod):
        return "staticmethod"
    return "method" if callable(member) else "property"


def stub_parameters(fn, bound):
    """(name, kind, default) of a stub function's parameters, without self when bound; the default is
    inspect.Parameter.empty where the stub gives none."""
    a = fn.args
    positional = [(p, inspect.Parameter.POSITIONAL_ONLY) for p in a.posonlyargs]
    positional += [(p, inspect.Parameter.POSITIONAL_OR_KEYWORD) for p in a.args]
    defaults = [None] * (len(positional) - len(a.defaults)) + a.defaults
    params = [(p.arg, kind, d) for (p, kind), d in zip(positional, defaults)]
    if a.vararg:
        params.append((a.vararg.arg, inspect.Parameter.VAR_POSITIONAL, None))
    params += [(p.arg, inspect.Parameter.KEYWORD_ONLY, d) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        params.append((a.kwarg.arg, inspect.Parameter.VAR_KEYWORD, None))
    empty = inspect.Parameter.empty
    return [(name, kind, empty if d is None else ast.literal_eval(d)) for name, kind, d in params[bound:]]


def agree(native, stub):
    """Same names and kinds in order, a default on both sides or neither, and the same value where
    the stub writes one (not "...")."""
    empty = inspect.Parameter.empty
    return len(native) == len(stub) and all(
        (name, kind) == (s_name, s_kind)
        and (default is empty) == (s_default is empty)
        and (s_default in (empty, ...) or repr(s_default) == repr(default))
        for (name, kind, default), (s_name, s_kind, s_default) in zip(native, stub)
    )


def test_the_stub_declares_the_module_names():
    classes = {n.name for n in STUB.body if isinstance(n, ast.ClassDef)}
    assert classes == {c.__name__ for c in CLASSES}
    functions = {n for n, v in vars(vx).items() if callable(v) and not isinstance(v, type)}
    assert set(stub_members(STUB.body)) == functions
    for node in STUB.body:
        if isinstance(node, ast.AnnAssign):
            assert hasattr(vx, node.target.id), node.target.id


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_the_stub_matches_the_native_signatures(cls):
    stub = stub_members(next(n for n in STUB.body if isinstance(n, ast.ClassDef) and n.name == cls.__name__).body)
    native = {name: native_kind(m) for name, m in vars(cls).items() if not name.startswith("__")}
    native["__init__"] = "method"
    # Every difference at once: a member on one side only, or the native signature beside the stub's
    # parameters.
    wrong = {}
    for name in sorted(set(native) | set(stub)):
        kind = native.get(name)
        if kind != stub.get(name, (None,))[0]:
            wrong[name] = (kind, stub.get(name, (None,))[0])
        elif kind != "property":
            # inspect.signature(cls) already leaves out self; a method descriptor's keeps it.
            obj = cls if name == "__init__" else getattr(cls, name)
            mine = list(inspect.signature(obj).parameters.values())[kind == "method" and name != "__init__":]
            theirs = stub_parameters(stub[name][1], kind == "method")
            if not agree([(p.name, p.kind, p.default) for p in mine], theirs):
                shown = [n if d is inspect.Parameter.empty else f"{n}={d!r}" for n, _, d in theirs]
                wrong[name] = (str(inspect.signature(obj)), shown)
    assert wrong == {}


def test_errors_cross_the_boundary_with_their_python_types():
    with pytest.raises(ValueError, match="^k must be greater than zero$"):
        vx._NativeDenseKMeans(0)
    model = vx._NativeDenseKMeans(2, iterations=3)
    data = np.arange(20, dtype=np.float32).reshape(10, 2)
    # Exactly float32 in native byte order, 2-D; nothing is ever converted.
    for bad in (data.astype(np.float64), data.astype(">f4"), data.ravel(), data.tolist()):
        with pytest.raises(TypeError, match="data"):
            model.fit(bad)
    assert model.labels.shape == (0,)
    # Negative or oversized integers are rejected naming the parameter.
    with pytest.raises(OverflowError, match="iterations"):
        vx._NativeDenseKMeans(2, iterations=-1)
    with pytest.raises(OverflowError, match="seed"):
        vx._NativeDenseKMeans(2, seed=2**64)
    with pytest.raises(TypeError, match="k"):
        vx._NativeDenseKMeans(2.0)
    # Any strides are accepted at the boundary: a reversed, strided view fits like its copy.
    view = np.arange(40, dtype=np.float32).reshape(10, 4)[::-1, ::2]
    model.fit(view)
    labels_view = model.labels
    model.fit(np.ascontiguousarray(view))
    assert np.array_equal(labels_view, model.labels)
