"""The Python module's figures: one frame's call against the library's own conversion, and a
thread pool of every core over many frames.
    python_run.py single FRAME GAINS THREADS RUNS   median microseconds of zel2rgb.convert (0: None)
    python_run.py pool GAINS WORKERS FRAME...       frames a second through a ThreadPoolExecutor,
                                                    and CPU milliseconds a frame
The module comes from PYTHONPATH (the bench build's)."""

import concurrent.futures
import statistics
import sys
import time

import numpy

import zel2rgb


def single(frame_path, gains_path, threads, runs):
    frame = numpy.fromfile(frame_path, dtype=numpy.uint8).reshape(480, 640)
    gains = zel2rgb.Gains.from_file(gains_path)
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        zel2rgb.convert(frame, gains, threads=threads)
        times.append((time.perf_counter() - start) * 1e6)
    print(f"{statistics.median(times):.1f}")


def pool(gains_path, workers, frame_paths):
    frames = [numpy.fromfile(p, dtype=numpy.uint8).reshape(480, 640) for p in frame_paths]
    gains = zel2rgb.Gains.from_file(gains_path)
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as executor:
        list(executor.map(lambda f: zel2rgb.convert(f, gains, threads=1), frames[:workers]))
        start, cpu_start = time.perf_counter(), time.process_time()
        for _ in executor.map(lambda f: zel2rgb.convert(f, gains, threads=1), frames):
            pass
        took, cpu = time.perf_counter() - start, time.process_time() - cpu_start
    # Frames a second, and CPU milliseconds a frame (every thread's).
    print(f"{len(frames) / took:.1f} {cpu * 1000 / len(frames):.2f}")


if __name__ == "__main__":
    if sys.argv[1] == "single":
        single(sys.argv[2], sys.argv[3], int(sys.argv[4]) or None, int(sys.argv[5]))
    else:
        pool(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
