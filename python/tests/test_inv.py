"""korvane.inv against numpy, its errors, its arguments and its threads."""

import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import textwrap
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import korvane


def dominant(n, seed=0):
    """Random float32 entries in [-1, 1) plus n on the diagonal."""
    rng = np.random.default_rng(seed)
    return (rng.uniform(-1, 1, (n, n)) + n * np.eye(n)).astype(np.float32)


@pytest.fixture(params=[False, True], ids=["host", "device"])
def gpu(request, monkeypatch):
    # The CPU stand-in for the device, in builds that also have CUDA.
    monkeypatch.setenv("KORVANE_DEVICE", "emulator")
    return request.param


@pytest.mark.filterwarnings("error::korvane.InaccurateWarning")
@pytest.mark.parametrize("n", [1, 2, 17, 64, 100])
def test_matches_numpy(n, gpu):
    a = dominant(n, seed=n)
    x = korvane.inv(a, gpu=gpu)
    assert x.dtype == np.float32 and x.shape == (n, n)
    # Elimination without pivoting on a diagonally dominant matrix: a few
    # float32 roundings per element away from the double-precision inverse.
    np.testing.assert_allclose(x, np.linalg.inv(a.astype(np.float64)), rtol=0, atol=1e-5)


def test_singular_matrix_raises_linalg_error_with_the_result(gpu):
    a = np.zeros((16, 16), dtype=np.float32) if gpu else np.array([[0, 1], [1, 0]], dtype=np.float32)
    with pytest.raises(np.linalg.LinAlgError, match="matrix is singular or needs row exchanges") as caught:
        korvane.inv(a, gpu=gpu)
    assert not np.all(np.isfinite(caught.value.inverse))


# A pivot of 1e-7: X[0][0] comes out near -0.83 where the inverse has -1.
TINY_PIVOT = np.array([[1e-7, 1], [1, 1]], dtype=np.float32)


def test_inaccurate_result_warns_and_is_returned(gpu):
    with pytest.warns(korvane.InaccurateWarning, match="failed the library's check.*small.*ill-conditioned") as caught:
        x = korvane.inv(TINY_PIVOT, gpu=gpu)
    # The warning names the caller's line, not the package's.
    assert caught[0].filename == __file__
    assert np.all(np.isfinite(x))
    assert np.abs(x - np.linalg.inv(TINY_PIVOT.astype(np.float64))).max() > 0.1


def test_inaccurate_result_is_an_exception_when_warnings_are_errors():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(korvane.InaccurateWarning):
            korvane.inv(TINY_PIVOT)
    assert issubclass(korvane.InaccurateWarning, RuntimeWarning)


def test_device_that_cannot_run_raises_runtime_error(monkeypatch):
    monkeypatch.setenv("KORVANE_DEVICE", "no-such-device")
    with pytest.raises(RuntimeError, match="no-such-device.*KORVANE_DEVICE=emulator runs the same kernels"):
        korvane.inv(np.eye(2), gpu=True)


def test_opencl_gives_the_bits_of_the_emulator(monkeypatch):
    a = dominant(40, seed=4)
    monkeypatch.setenv("KORVANE_DEVICE", "emulator")
    expected = korvane.inv(a, gpu=True)
    monkeypatch.setenv("KORVANE_DEVICE", "opencl")
    try:
        x = korvane.inv(a, gpu=True)
    except RuntimeError as error:
        pytest.skip(f"no usable OpenCL device: {error}")
    assert x.tobytes() == expected.tobytes()


def test_out_of_memory_raises_memory_error():
    # In a child process whose address space is too small for the working
    # matrix of order 4000 (128 MB), though the input (64 MB) fits.
    script = textwrap.dedent(
        """
        import resource
        import numpy as np
        import korvane
        a = np.eye(4000, dtype=np.float32)
        with open("/proc/self/status") as status:
            used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))
        resource.setrlimit(resource.RLIMIT_AS, (used + (96 << 20), resource.RLIM_INFINITY))
        try:
            korvane.inv(a)
        except MemoryError as error:
            print(error)
        """
    )
    if not sys.platform.startswith("linux"):
        pytest.skip("needs Linux's resource limits")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=os.environ)
    assert "not enough memory for the working matrix" in done.stdout, done.stdout + done.stderr


@pytest.mark.parametrize(
    "code, exception",
    [
        (korvane.ENOMEM, MemoryError),
        (korvane.EINVAL, ValueError),
        (korvane.EDEVICE, RuntimeError),
        (korvane.EBREAKDOWN, np.linalg.LinAlgError),
        (-99, RuntimeError),
    ],
)
def test_every_result_code_maps_to_an_exception(code, exception):
    with pytest.raises(exception):
        korvane._check(code, np.zeros((1, 1), dtype=np.float32))


@pytest.mark.parametrize(
    "a, exception, message",
    [
        (np.ones(3), np.linalg.LinAlgError, "1 dimensions"),
        (np.float32(2), np.linalg.LinAlgError, "0 dimensions"),
        (np.ones((2, 3)), np.linalg.LinAlgError, "not square"),
        (np.ones((4, 2, 3)), np.linalg.LinAlgError, "not square"),
        (np.eye(2) * (1 + 1j), ValueError, "complex"),
        # numpy.linalg.inv refuses these too, even where the text is a number.
        ([["1", "0"], ["0", "1"]], TypeError, "<U1"),
        (np.eye(2).astype("S3"), TypeError, "S3"),
        (np.eye(2, dtype=object), TypeError, "object"),
        (np.eye(2).astype("m8[s]"), TypeError, "timedelta64"),
    ],
)
def test_what_is_no_square_real_matrix_is_refused(a, exception, message):
    with pytest.raises(exception, match=message):
        korvane.inv(a)


@pytest.mark.parametrize("dtype", [np.float16, np.float64, np.longdouble, np.int8, np.int64, np.uint16, bool])
def test_real_types_convert_to_float32(dtype):
    a = np.array([[4, 1, 0], [1, 3, 1], [0, 1, 2]], dtype=dtype) if dtype is not bool else np.eye(3, dtype=bool)
    np.testing.assert_array_equal(korvane.inv(a), korvane.inv(a.astype(np.float32)))


@pytest.mark.parametrize(
    "a, message",
    [
        (np.diag([1e300, 1.0]), r"1 overflow float32 \(the largest, 1e\+300"),
        (np.diag([1e-50, 1.0]), r"1 underflow it \(the smallest, 1e-50"),
        (np.stack([np.eye(2), np.diag([1.0, -1e-60])]), r"matrix \[1\] holds values .*1 underflow"),
    ],
    ids=["overflow", "underflow", "stack"],
)
def test_float64_values_beyond_float32_are_named(a, message):
    # Not "singular": the float64 matrix has an inverse, float32 cannot hold it.
    with pytest.raises(np.linalg.LinAlgError, match=message) as caught:
        korvane.inv(a)
    assert "singular" not in str(caught.value)


class Subclass(np.ndarray):
    pass


@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
@pytest.mark.parametrize(
    "make, kind",
    [
        (lambda path: np.matrix([[2.0, 1.0], [1.0, 3.0]]), np.matrix),
        (lambda path: np.eye(3).view(Subclass), Subclass),
        (lambda path: np.zeros((0, 2, 2)).view(Subclass), Subclass),
        (lambda path: [[2.0, 1.0], [1.0, 3.0]], np.ndarray),
        (lambda path: np.memmap(path / "a", dtype=np.float32, mode="w+", shape=(2, 2)) + np.eye(2, dtype=np.float32),
         np.ndarray),
    ],
    ids=["matrix", "subclass", "empty", "list", "memmap"],
)
def test_the_result_keeps_the_inputs_class_as_numpy_does(make, kind, tmp_path):
    a = make(tmp_path)
    x = korvane.inv(a)
    assert type(x) is kind and type(np.linalg.inv(a)) is kind
    np.testing.assert_array_equal(np.asarray(x), korvane.inv(np.asarray(a)))
    if isinstance(a, np.ndarray):
        out = np.empty(a.shape, dtype=np.float32)
        assert korvane.inv(a, out=out) is out


def test_bad_out_raises_value_error():
    a = dominant(3)
    read_only = np.zeros((3, 3), dtype=np.float32)
    read_only.flags.writeable = False
    misaligned = np.frombuffer(bytearray(37), dtype=np.float32, offset=1).reshape(3, 3)
    for out in [np.empty((3, 3)), np.empty((2, 2), dtype=np.float32), np.empty((3, 6), dtype=np.float32)[:, ::2],
                read_only, misaligned]:
        with pytest.raises(ValueError, match="out must be"):
            korvane.inv(a, out=out)
    assert not read_only.any() and not misaligned.any()
    with pytest.raises(ValueError, match="out must be"):
        korvane.inv(np.stack([a, a]), out=np.empty((3, 3), dtype=np.float32))


@pytest.mark.parametrize("a", [dominant(20), np.stack([dominant(6, seed=s) for s in range(5)])], ids=["matrix", "stack"])
def test_in_place_and_into_out(a):
    expected = korvane.inv(a)
    out = np.empty_like(a)
    assert korvane.inv(a, out=out) is out
    np.testing.assert_array_equal(out, expected)
    assert korvane.inv(a, out=a) is a
    np.testing.assert_array_equal(a, expected)


def test_out_that_overlaps_the_input_gets_the_same_result():
    big = np.zeros((4, 8), dtype=np.float32)
    big[:, :4] = dominant(4)
    expected = korvane.inv(big[:, :4])
    out = big[:, 2:6]  # not C-contiguous, refused
    with pytest.raises(ValueError):
        korvane.inv(big[:, :4], out=out)
    flat = np.zeros(20, dtype=np.float32)
    flat[:16] = dominant(4).ravel()
    a, out = flat[:16].reshape(4, 4), flat[4:20].reshape(4, 4)
    np.testing.assert_array_equal(korvane.inv(a, out=out), expected)


def test_non_contiguous_and_float64_inputs():
    a = dominant(12, seed=3)
    expected = korvane.inv(a)
    np.testing.assert_array_equal(korvane.inv(a.astype(np.float64)), expected)
    np.testing.assert_array_equal(korvane.inv(np.asfortranarray(a)), expected)
    wide = np.zeros((12, 24), dtype=np.float32)
    wide[:, ::2] = a
    np.testing.assert_array_equal(korvane.inv(wide[:, ::2]), expected)
    np.testing.assert_array_equal(korvane.inv(a.tolist()), expected)
    misaligned = np.frombuffer(b"\0" + a.tobytes(), dtype=np.float32, offset=1).reshape(12, 12)
    np.testing.assert_array_equal(korvane.inv(misaligned), expected)
    read_only = a.copy()
    read_only.flags.writeable = False
    np.testing.assert_array_equal(korvane.inv(read_only), expected)
    np.testing.assert_array_equal(korvane.inv(np.broadcast_to(a, (3, 12, 12)))[2], expected)


def test_calls_from_several_threads_at_once(monkeypatch):
    # Each call may want the library's own worker threads too.
    monkeypatch.setenv("KORVANE_THREADS", "3")
    matrices = [dominant(200, seed=s) for s in range(16)]
    expected = [korvane.inv(m) for m in matrices]
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(korvane.inv, matrices))
    for got, want in zip(results, expected):
        np.testing.assert_array_equal(got, want)


def _inverse_in_child(a):
    return korvane.inv(a)


def test_forked_child_inverts_after_a_threaded_call(monkeypatch):
    # The library's worker threads do not survive fork(); a child that
    # waited for them would hang.
    monkeypatch.setenv("KORVANE_THREADS", "2")
    a = dominant(300, seed=4)
    expected = korvane.inv(a)
    context = multiprocessing.get_context("fork")
    with context.Pool(1) as pool:
        got = pool.apply_async(_inverse_in_child, (a,)).get(timeout=60)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("shape", [(3, 16, 16), (2, 3, 5, 5)])
def test_a_stack_gives_the_bits_of_lone_calls(shape, gpu):
    stack = np.stack([dominant(shape[-1], seed=s) for s in range(np.prod(shape[:-2]))]).reshape(shape)
    x = korvane.inv(stack, gpu=gpu)
    assert x.shape == shape and x.dtype == np.float32
    for index in np.ndindex(shape[:-2]):
        np.testing.assert_array_equal(x[index], korvane.inv(stack[index], gpu=gpu))


@pytest.mark.parametrize("workers", [None, 4], ids=["own pool", "4 threads"])
def test_a_stack_longer_than_any_pool_is_inverted_to_its_last_matrix(workers, monkeypatch):
    # 1009, a prime, leaves a short last batch on any number of threads.
    if workers is not None:
        monkeypatch.setattr(korvane, "_workers", lambda *args: workers)
    stack = np.stack([dominant(3, seed=s) for s in range(1009)])
    x = korvane.inv(stack)
    lone = np.stack([korvane.inv(m) for m in stack])
    assert x.tobytes() == lone.tobytes()


def run_script(script, **env):
    """Runs a Python script in a child process (for settings read once per process, signals, exits)."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          env={**os.environ, **env}, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_a_device_stack_that_fits_one_matrix_at_a_time():
    # Device memory for the two buffers of one matrix of order 32 (8 KiB),
    # not of two; four threads ask for it at once.
    script = """
        import numpy as np
        import korvane
        korvane._workers = lambda *args: 4
        rng = np.random.default_rng(1)
        stack = (rng.uniform(-1, 1, (8, 32, 32)) + 32 * np.eye(32)).astype(np.float32)
        x = korvane.inv(stack, gpu=True)
        assert all(x[i].tobytes() == korvane.inv(stack[i], gpu=True).tobytes() for i in range(8))
        try:
            korvane.inv(np.stack([np.eye(64)] * 3), gpu=True)
        except RuntimeError as error:
            print("too large:", error)
    """
    output = run_script(script, KORVANE_DEVICE="emulator", KORVANE_EMU_MEMORY="12288")
    assert "too large: korvane.inv: the device path could not run on emulator" in output


def test_ctrl_c_stops_a_stack_and_the_package_stays_usable():
    # SIGINT once the first inverse is written; out shows how many more
    # were inverted before inv gave up.
    script = """
        import os, signal, threading, time
        import numpy as np
        import korvane
        korvane._workers = lambda *args: 2
        rng = np.random.default_rng(2)
        stack = (rng.uniform(-1, 1, (400, 160, 160)) + 160 * np.eye(160)).astype(np.float32)
        out = np.full(stack.shape, np.nan, dtype=np.float32)
        sent = []

        def interrupt():
            while np.isnan(out[:, 0, 0]).all():
                time.sleep(0.001)
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)

        threading.Thread(target=interrupt, daemon=True).start()
        try:
            korvane.inv(stack, out=out)
        except KeyboardInterrupt:
            print(f"interrupted after {time.perf_counter() - sent[0]:.3f} s")
        print("inverted", np.count_nonzero(~np.isnan(out[:, 0, 0])))
        assert korvane.inv(stack[:3]).tobytes() == np.stack([korvane.inv(m) for m in stack[:3]]).tobytes()
    """
    output = run_script(script)
    assert "interrupted after" in output, output
    inverted = int(re.search(r"inverted (\d+)", output).group(1))
    assert inverted < 200, output


def daemon_threads_inverting(threads, count, n):
    """A script's start: daemon threads inverting a stack of count matrices of order n over and over."""
    return f"""
        import os, sys, threading, time
        import numpy as np
        import korvane
        korvane._workers = lambda *args: 3
        stack = (np.random.default_rng(2).uniform(-1, 1, ({count}, {n}, {n})) + {n} * np.eye({n})).astype(np.float32)

        def loop():
            while True:
                korvane.inv(stack)

        for _ in range({threads}):
            threading.Thread(target=loop, daemon=True).start()
    """


def test_the_interpreter_exits_cleanly_while_daemon_threads_invert_stacks():
    # Threads in stacks, or waiting to take the interpreter lock back after
    # one, while it finalizes. A race: several exits, at different moments.
    script = textwrap.dedent(daemon_threads_inverting(4, 50, 16) + "        time.sleep(float(sys.argv[1]))\n")
    for delay in ["0.001", "0.005", "0.01", "0.02", "0.03", "0.05", "0.07", "0.1"]:
        done = subprocess.run([sys.executable, "-c", script, delay], capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stderr) == (0, ""), f"exit after {delay} s"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_child_forked_while_other_threads_invert_stacks_inverts_and_exits():
    # The child has no such threads: nothing of theirs may hold up its exit.
    script = daemon_threads_inverting(1, 400, 64) + """
        time.sleep(0.05)
        child = os.fork()
        if child == 0:
            assert korvane.inv(stack[:5]).tobytes() == np.stack([korvane.inv(m) for m in stack[:5]]).tobytes()
        else:
            print("child status", os.waitpid(child, 0)[1])
    """
    assert "child status 0" in run_script(script)


def test_the_first_failing_matrix_of_a_stack_is_named_and_the_rest_inverted():
    stack = np.stack([dominant(2, seed=s) for s in range(6)]).reshape(2, 3, 2, 2)
    stack[0, 2] = TINY_PIVOT  # inaccurate, which a failure later on outweighs
    stack[1, 0] = [[0, 1], [1, 0]]
    stack[1, 2] = [[0, 1], [1, 0]]
    with pytest.raises(np.linalg.LinAlgError, match=re.escape("matrix [1, 0] is singular")) as caught:
        korvane.inv(stack)
    inverse = caught.value.inverse
    assert inverse.shape == stack.shape
    np.testing.assert_array_equal(inverse[0, 1], korvane.inv(stack[0, 1]))
    assert not np.all(np.isfinite(inverse[1, 2]))


def test_the_first_inaccurate_matrix_of_a_stack_is_named_in_the_warning():
    stack = np.stack([dominant(2), TINY_PIVOT, TINY_PIVOT])
    with pytest.warns(korvane.InaccurateWarning, match=re.escape("result [1] failed")) as caught:
        x = korvane.inv(stack)
    assert len(caught) == 1 and caught[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        np.testing.assert_array_equal(x[2], korvane.inv(TINY_PIVOT))


@pytest.mark.parametrize("shape", [(0, 0), (3, 0, 0), (0, 4, 4)])
def test_empty_input_gives_an_empty_result_of_the_same_shape(shape, gpu):
    x = korvane.inv(np.ones(shape), gpu=gpu)
    assert x.shape == shape and x.dtype == np.float32


def test_version_is_the_librarys():
    cmake = os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")
    if not os.path.exists(cmake):
        pytest.skip("not run from the source tree")
    with open(cmake) as file:
        version = re.search(r"project\(Korvane VERSION ([0-9.]+)", file.read()).group(1)
    assert korvane.__version__ == version


def test_the_package_holds_its_library_and_extension_and_needs_only_the_system_base():
    # What every Linux with a Python has; Boost, in particular, is linked in.
    base = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libpthread.so.0", "libdl.so.2",
            "librt.so.1", "ld-linux-x86-64.so.2"}
    if "KORVANE_LIBRARY" in os.environ:
        pytest.skip("KORVANE_LIBRARY names a build other than the package's")
    if not sys.platform.startswith("linux") or shutil.which("readelf") is None:
        pytest.skip("needs Linux and readelf")
    package = os.path.dirname(korvane.__file__)
    assert os.path.exists(os.path.join(package, "py.typed"))
    for binary in [korvane._library_path(), korvane._stacks.__file__]:
        assert os.path.dirname(binary) == package
        dynamic = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True, check=True)
        needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", dynamic.stdout))
        assert needed and needed <= base, needed - base
