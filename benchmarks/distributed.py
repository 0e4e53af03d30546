"""A fill on a local Dask cluster against the same fill in-process. Prints, never asserts.

    python benchmarks/distributed.py [--members 1000000] [--rounds 2]

The usual mix (columns of 100 members, rho in (0, 50], z - zp in [0, 2], k_p = 1,
k_m = 3 - 0.5j) in shuffled order through ``quarnel.six_pairs``: in this process on
2 threads, and with ``client=`` on a LocalCluster of 2 single-threaded worker processes
on 127.0.0.1, alternating, best of the rounds. Prints both times, their ratio, the task
count, the overhead per task and each worker's peak resident size.
"""

import argparse
import os
import resource
import sys
import time

# Run as a script, this file would shadow Dask's package of the same name.
_here = os.path.dirname(os.path.abspath(__file__))
sys.path = [p for p in sys.path if os.path.abspath(p or os.curdir) != _here]

import numpy as np  # noqa: E402
from distributed import Client  # noqa: E402

import quarnel  # noqa: E402
from quarnel import _column_plan as plan  # noqa: E402
from quarnel import _near_interface as api  # noqa: E402
from quarnel import distributed as qd  # noqa: E402

K_P, K_M = 1.0, 3 - 0.5j


def usual_mix(members, per_column=100, seed=5):
    rng = np.random.default_rng(seed)
    n_columns = members // per_column
    rho = np.repeat(rng.uniform(0.05, 50.0, n_columns), per_column)
    s = rng.uniform(0.0, 2.0, len(rho))
    share = rng.uniform(0.0, 1.0, len(rho))
    order = rng.permutation(len(rho))
    return rho[order], (s * share)[order], (-s * (1.0 - share))[order]


def timed(fn, *args, **kw):
    t0 = time.perf_counter()
    out = fn(*args, **kw)
    return out, time.perf_counter() - t0


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def noop(i):
    return i


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--members", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    rho, z, zp = usual_mix(args.members)
    print(f"fill of {len(rho)} members in {len(np.unique(rho))} columns, k_p = {K_P}, "
          f"k_m = {K_M}, compiled path: {quarnel.accelerated}, level {quarnel.cpu_level}")
    with qd.local_cluster(2) as cluster, Client(cluster) as client:
        quarnel.six_pairs(K_P, K_M, rho[:100], z[:100], zp[:100], client=client)  # warm up
        layout = quarnel.group_columns(rho)
        settings = plan.column_settings(K_P, K_M, api.P, api.LAM_MULT, api.COLUMN_DETOUR,
                                         api.ORDER, 0)
        tasks = plan.plan_tasks(settings, layout, rho, z, zp, qd.total_threads(client))
        local_times, cluster_times = [], []
        for _ in range(args.rounds):
            here, t = timed(quarnel.six_pairs, K_P, K_M, rho, z, zp, n_threads=2)
            local_times.append(t)
            there, t = timed(quarnel.six_pairs, K_P, K_M, rho, z, zp, client=client)
            cluster_times.append(t)
            assert np.array_equal(here, there)
            del here, there
        _, t_noop = timed(lambda: client.gather(client.map(noop, range(1000), pure=False)))
        worker_rss = client.run(peak_rss_mib)
    t_local, t_cluster = min(local_times), min(cluster_times)
    print(f"in-process, 2 threads:        {t_local:7.2f} s  (rounds: "
          f"{', '.join(f'{t:.2f}' for t in local_times)})")
    print(f"local cluster, 2 workers x 1: {t_cluster:7.2f} s  (rounds: "
          f"{', '.join(f'{t:.2f}' for t in cluster_times)})")
    print(f"cluster / in-process:         {t_cluster / t_local:7.2f}x   identical bits: True")
    per_task = (t_cluster - t_local) / len(tasks)
    print(f"tasks: {len(tasks)}, overhead per task {per_task * 1e3:.0f} ms "
          f"(cluster time over in-process time, per task); no-op tasks take "
          f"{t_noop:.3f} ms each (1000 in one map)")
    result_mib = len(rho) * 96 / 2**20
    print(f"peak resident size per worker: "
          f"{', '.join(f'{v:.0f} MiB' for v in worker_rss.values())} (result {result_mib:.0f} MiB "
          f"in all, {result_mib / len(tasks):.1f} MiB per task); this process "
          f"{peak_rss_mib():.0f} MiB")


if __name__ == "__main__":
    os.environ.setdefault("PYTHONWARNINGS", "ignore")
    main()
