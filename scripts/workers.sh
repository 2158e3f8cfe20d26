# pytest-xdist workers for this machine, sourced by the test scripts: a worker per CPU, and no more
# than one per `gib_each` GiB available (eight workers with their own redis-server, mosquitto and
# their tests' children peaked at 2.1 GiB together). The suite mostly waits on services and
# children, so two workers help even on one CPU.
pytest_workers() {  # pytest_workers GIB_EACH
  local gib_each=$1 cpus mem_gib workers
  cpus=$(nproc)
  mem_gib=$(( $(awk '/^MemAvailable:/ {print $2}' /proc/meminfo) / 1048576 ))
  workers=$(( cpus < mem_gib / gib_each ? cpus : mem_gib / gib_each ))
  (( workers >= 2 )) || workers=2
  echo "$workers workers ($cpus CPUs, ${mem_gib} GiB available)"
}
