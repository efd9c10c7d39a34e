# The NVMe side of the probe_failover scenarios: the kernel's own NVMe/TCP target (nvmet over
# configfs) in the guest, one subsystem with one file-backed namespace in ANA group 2, exported on
# two ports of 127.0.0.1, and the guest's host side (nvme-tcp) connected through both, so that the
# kernel's native multipath sees one namespace with two paths.

nvme_nqn=nqn.2027-01.org.quorvel.lab:failover
nvme_hostnqn=nqn.2014-08.org.nvmexpress:uuid:6c1e0f0a-0f4e-4a36-9a57-0d3b1f5e3a11
nvmet_cfg=/sys/kernel/config/nvmet
nvme_group=2

# nvmet_up: the target's subsystem, namespace and both ports (4421 and 4422).
nvmet_up() {
  modprobe nvmet || return 1
  modprobe nvmet-tcp || return 1
  modprobe nvme-tcp || return 1
  mountpoint -q /sys/kernel/config || mount -t configfs none /sys/kernel/config
  local sub="$nvmet_cfg/subsystems/$nvme_nqn" port
  mkdir "$sub" || return 1
  echo 1 > "$sub/attr_allow_any_host"
  truncate -s 64M /var/tmp/nvme-namespace.img
  mkdir "$sub/namespaces/1"
  echo /var/tmp/nvme-namespace.img > "$sub/namespaces/1/device_path"
  for port in 1 2; do nvmet_port_up "$port" || return 1; done
  echo "$nvme_group" > "$sub/namespaces/1/ana_grpid"
  echo 1 > "$sub/namespaces/1/enable" || return 1
  for port in 1 2; do nvmet_link "$port" || return 1; done
}

# nvmet_port_up N: port N on 127.0.0.1:442N with the namespace's ANA group.
nvmet_port_up() {
  local dir="$nvmet_cfg/ports/$1"
  mkdir "$dir" || return 1
  echo tcp > "$dir/addr_trtype"
  echo ipv4 > "$dir/addr_adrfam"
  echo 127.0.0.1 > "$dir/addr_traddr"
  echo "442$1" > "$dir/addr_trsvcid"
  mkdir -p "$dir/ana_groups/$nvme_group"
  # A group made here starts inaccessible on the port (only the default group 1 starts optimized).
  echo optimized > "$dir/ana_groups/$nvme_group/ana_state"
}

# nvmet_link N / nvmet_unlink N: the subsystem exported on port N, or no longer (the target then
# drops the controllers connected through it).
nvmet_link() { ln -s "$nvmet_cfg/subsystems/$nvme_nqn" "$nvmet_cfg/ports/$1/subsystems/$nvme_nqn"; }
nvmet_unlink() { rm "$nvmet_cfg/ports/$1/subsystems/$nvme_nqn"; }

# nvmet_ana N STATE: the ANA state of the namespace's group on port N.
nvmet_ana() { echo "$2" > "$nvmet_cfg/ports/$1/ana_groups/$nvme_group/ana_state"; }

# nvme_connect N [ARGS...]: the host connects to port N.
nvme_connect() {
  local port="$1"
  shift
  nvme connect -t tcp -a 127.0.0.1 -s "442$port" -n "$nvme_nqn" --hostnqn="$nvme_hostnqn" "$@"
}

# nvme_subsystem: the host's subsystem directory of the lab's target (empty when none).
nvme_subsystem() {
  local dir
  for dir in /sys/class/nvme-subsystem/*; do
    [[ "$(cat "$dir/subsysnqn" 2> /dev/null)" == "$nvme_nqn" ]] && echo "$dir" && return
  done
}

# nvme_paths_view: the kernel's own view of every native multipath path, one line each,
# "<namespace> <path> <controller> <controller state> <ANA state>", sorted.
nvme_paths_view() {
  local sub ctrl path name head
  for sub in /sys/class/nvme-subsystem/*; do
    [[ -d "$sub" ]] || continue
    for ctrl in "$sub"/nvme*; do
      [[ -L "$ctrl" ]] || continue
      for path in "$ctrl"/nvme*c*n*; do
        [[ -d "$path" ]] || continue
        name="${path##*/}"
        head="$(echo "$name" | sed 's/c[0-9]*n/n/')"
        echo "$head $name ${ctrl##*/} $(cat "$ctrl/state" | tr ' ' _) $(cat "$path/ana_state" 2> /dev/null || echo none)"
      done
    done
  done | sort
}

# nvme_sysfs_copy DEST: the host's NVMe sysfs as the probe reads it, copied into DEST in the
# kernel's shape: the class links, and of each subsystem, controller, namespace head and path
# device the readable attribute files and the links of its own directory.
nvme_sysfs_copy() {
  local dest="$1" link target dir
  mkdir -p "$dest/class/nvme-subsystem" "$dest/class/nvme"
  for link in /sys/class/nvme-subsystem/* /sys/class/nvme/*; do
    [[ -L "$link" ]] || continue
    target="$(readlink "$link")"
    ln -s "$target" "$dest/class/${link#/sys/class/}"
    nvme_copy_dir "$(readlink -f "$link")" "$dest"
  done
}

# The attribute files copied: of a subsystem, a controller, a namespace head or path.
nvme_copied_files="subsysnqn subsystype model iopolicy state transport address cntlid ana_state ana_grpid nsid wwid hidden"

# nvme_copy_dir DIR DEST: DIR's attribute files named above and its nvme* links, and so on for its
# nvme* subdirectories.
nvme_copy_dir() {
  local dir="$1" dest="$2" entry out name
  out="$dest/${dir#/sys/}"
  mkdir -p "$out"
  for entry in "$dir"/*; do
    name="${entry##*/}"
    if [[ -L "$entry" ]]; then
      case "$name" in nvme*) ln -sfn "$(readlink "$entry")" "$out/$name" ;; esac
    elif [[ -d "$entry" ]]; then
      case "$name" in nvme*) nvme_copy_dir "$entry" "$dest" ;; esac
    elif [[ -f "$entry" && " $nvme_copied_files " == *" $name "* ]]; then
      cat "$entry" > "$out/$name" 2> /dev/null || rm -f "$out/$name"
    fi
  done
}

# nvme_paths_where CONDITION COUNT: true when exactly COUNT paths of the view pass the awk
# CONDITION on $4 (controller state) and $5 (ANA state); for wait_for.
nvme_paths_where() { [[ "$(nvme_paths_view | awk "$1" | wc -l)" == "$2" ]]; }

# nvme_controller_of N: the host's controller connected to port N (empty when none).
nvme_controller_of() {
  local ctrl
  for ctrl in /sys/class/nvme/nvme*; do
    [[ "$(cat "$ctrl/address" 2> /dev/null)" == *"trsvcid=442$1"* ]] && echo "${ctrl##*/}" && return
  done
}

# nvme_cli_view: nvme-cli's view of the lab's namespace, "<controller> <state> <ANA state>" a path,
# sorted (empty while the kernel registers no head for it).
nvme_cli_view() {
  [[ -e /dev/nvme0n1 ]] || return 0
  nvme list-subsys /dev/nvme0n1 2> /dev/null | awk '$1 == "+-" { print $2, $5, $6 }' | sort
}

# expected_nvme VIEW [RANGE]: the status line and exit code the kernel's VIEW (nvme_paths_view)
# calls for, "CODE<tab>LINE"; with RANGE, those of -c RANGE where RANGE is "N:".
expected_nvme() {
  awk -v range="${2:-}" '
    NF == 0 { next }
    { paths++; heads[$1]++
      if ($4 == "live" && ($5 == "optimized" || $5 == "non-optimized" || $5 == "none")) { healthy++; usable[$1]++ }
      else faulty++ }
    END {
      if (range == "") {
        if (faulty > 0) printf "2\tfailover CRITICAL: found %d faulty path(s)\n", faulty
        else printf "0\tfailover OK\n"
        exit
      }
      fewest = -1; names = 0
      for (h in heads) { names++; n = usable[h] + 0; if (fewest < 0 || n < fewest || (n == fewest && h < weakest)) { fewest = n; weakest = h } }
      if (names == 0) fewest = 0
      code = (faulty > 0 || fewest < range + 0) ? 2 : 0
      text = faulty > 0 ? sprintf("found %d faulty path(s), ", faulty) : ""
      text = text (names == 0 ? "no NVMe namespace" : sprintf("namespace %s has %d usable path(s)", weakest, fewest))
      printf "%d\tfailover %s: %s | paths=%d healthy=%d standby=0 faulty=%d pending=0 namespaces=%d fewest_healthy=%d;;%s\n",
        code, code == 2 ? "CRITICAL" : "OK", text, paths, healthy + 0, faulty + 0, names, fewest, range
    }' <<< "$1"
}

# nvme_views: the sysfs view, a line "cli", then nvme-cli's view.
nvme_views() {
  nvme_paths_view
  echo cli
  nvme_cli_view
}

# nvme_failover_case WHAT: probe_failover --nvme without ranges and with -c 2:, each against the
# kernel's sysfs and nvme-cli's view read just before and just after it (a view in flux is read
# again, up to five times); nvme-cli must agree with sysfs on every path.
nvme_failover_case() {
  local what="$1" variant args before after expected cli sysfs_cli
  for variant in plain 2:; do
    args=(--nvme)
    [[ "$variant" == plain ]] || args+=(-c "$variant")
    probe_between nvme_views probe_failover "${args[@]}"
    before="$VIEW_BEFORE"
    after="$VIEW_AFTER"
    echo "$after" | sed 's/^/     kernel: /'
    check_eq "$what ($variant): the kernel's view the same before and after" "$before" "$after"
    sysfs_cli="$(sed '/^cli$/,$d' <<< "$after" | awk '{ print $3, $4, $5 }' | sort)"
    cli="$(sed '1,/^cli$/d' <<< "$after")"
    [[ -z "$cli" ]] || check_eq "$what ($variant): nvme-cli shows the paths sysfs shows" "$sysfs_cli" "$cli"
    expected="$(expected_nvme "$(sed '/^cli$/,$d' <<< "$after")" "${variant/plain/}")"
    check_eq "$what ($variant): exit code" "${expected%%$'\t'*}" "$PROBE_RC"
    check_eq "$what ($variant): status line" "${expected#*$'\t'}" "$PROBE_OUT"
  done
}
