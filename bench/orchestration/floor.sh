# The least a script can do for the same nodes: the git commands the worker
# runs for each node, nothing more.
#   floor.sh REPO NODES PARALLEL chain|independent
# Independent nodes run as background jobs, at most PARALLEL at once; steps
# that write the shared .git/config take a lock when jobs overlap. A chain
# runs one node after the other, each from its predecessor's branch.
set -eu
repo=$1 nodes=$2 parallel=$3 shape=$4
trees="$repo-worktrees"
mkdir -p "$trees"
lock=""
if [ "$shape" = independent ] && [ "$parallel" -gt 1 ] && [ "$nodes" -gt 1 ]; then
  lock="flock $trees/.lock"
fi

run_node() {
  id=$1 from=$2
  branch="brelvin/$id" tree="$trees/$id"
  $lock git -C "$repo" worktree add -q -b "$branch" "$tree" "$from"
  echo "$id" >>"$tree/notes.txt"
  git -C "$tree" add -A
  git -C "$tree" commit -q -m "$id (attempt 1)"
  git -C "$tree" push -q origin "$branch"
  $lock git -C "$tree" branch -q "--set-upstream-to=origin/$branch" "$branch"
  $lock git -C "$repo" worktree remove --force "$tree"
}

if [ "$shape" = chain ]; then
  from=origin/main
  for i in $(seq 1 "$nodes"); do
    run_node "n$i" "$from"
    from="brelvin/n$i"
  done
  exit 0
fi

running=0
for i in $(seq 1 "$nodes"); do
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_node "n$i" origin/main &
  running=$((running + 1))
done
# A failed job must fail the floor, as a failed node would show.
while [ "$running" -gt 0 ]; do
  wait -n
  running=$((running - 1))
done
