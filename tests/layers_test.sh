#!/bin/sh
# Every arrow of ARCHITECTURE.md's picture, checked twice: the libraries and programs link only
# the libraries their arrows name, and every folder's files include only the folders that those
# libraries reach. platform/ uses nothing of ours, storage/ platform/ alone (the helper threads
# of a large network's rows); core/ and formats/ use storage/ and not each other, formats/ also
# platform/ (the helper threads of large weights files); vector/ uses core/, storage/ and
# platform/, and core/ never uses vector/; lanes/ (many networks side by side) uses vector/; the
# trainer's run code uses lanes/ for many run files at once; the tools use formats/ (bp_tools, for
# bpimport, bpcheck and bpforecast, core/ too; bpforecast fit/'s ensemble too), neither trainer/
# nor vector/; fit/ uses core/, formats/ and platform/; batch/ uses formats/ and platform/, and
# the trainer's run code for its in-process workers; rampgen only formats/' writer; the Python
# module stands on top beside the programs; the console keyboard stands on its own. Prints every
# link and include that
# goes another way and fails if there is one.
cd "$1" || exit 2

# Links: target, then the libraries it may link.
links="
bp_storage:bp_platform
bp_platform:Threads::Threads
bp_core:bp_storage
bp_vector:bp_core bp_storage bp_platform Threads::Threads
bp_formats:bp_storage bp_platform
bp_lanes:bp_vector
bp_trainer:bp_vector bp_lanes bp_formats
bp_keyboard:
bptrain_a:bp_trainer bp_keyboard
bptrain_b:bp_trainer bp_keyboard
bp_batch:bp_formats bp_platform bp_trainer bp_lanes
bpbatch:bp_batch
weightgen:bp_formats bp_weightgen
bpplot:bp_formats
bp_tools:bp_core bp_formats
bpimport:bp_tools
bpcheck:bp_tools
bpforecast:bp_tools bp_ensemble
bp_weightgen:bp_storage
bp_ensemble:bp_core bp_formats
bp_fit:bp_ensemble bp_platform Eigen3::Eigen Threads::Threads
bpfit:bp_fit
_bptrain:bp_trainer bp_weightgen bp_fit pybind11::module
rampgen:bp_formats
"
# Includes: folder, then the folders its files may include.
includes="
storage:storage platform
platform:platform
core:core storage
vector:vector core storage platform
lanes:lanes vector core storage platform
formats:formats storage platform
trainer:trainer lanes vector core formats storage platform
tools:tools formats core storage fit platform
fit:fit core formats storage platform
python:python trainer lanes vector core formats storage platform fit tools
batch:batch trainer lanes vector core formats storage platform
rampgen:formats
"
# The keyboard's files, which bp_keyboard builds apart from the trainer.
keyboard="trainer/keyboard.h trainer/keyboard.cpp trainer/terminal_keys.h trainer/terminal_keys.cpp trainer/key_source.h"

found=$(
  # A link list over several lines would go unchecked.
  grep -n 'target_link_libraries([^)]*$' CMakeLists.txt tools/CMakeLists.txt batch/CMakeLists.txt fit/CMakeLists.txt python/CMakeLists.txt |
    sed 's/^/link list over several lines, not checked: /'
  # Every target_link_libraries line of the build files, joined to its target's allowed list.
  cat CMakeLists.txt tools/CMakeLists.txt batch/CMakeLists.txt fit/CMakeLists.txt python/CMakeLists.txt |
    sed -n 's/^ *target_link_libraries(\([^ )]*\) \(PUBLIC\|PRIVATE\|INTERFACE\) \([^)]*\)).*/\1 \3/p' |
    while read -r target libraries; do
      allowed=$(printf '%s\n' "$links" | sed -n "s/^$target:\(.*\)/\1/p")
      printf '%s\n' "$links" | grep -q "^$target:" || { echo "link of $target: not in the picture"; continue; }
      for library in $libraries; do
        case $library in PUBLIC | PRIVATE | INTERFACE) continue ;; esac
        case " $allowed " in *" $library "*) ;; *) echo "link: $target -> $library" ;; esac
      done
    done
  printf '%s\n' "$includes" | while IFS=: read -r folder allowed; do
    [ -n "$folder" ] || continue
    for file in "$folder"/*.h "$folder"/*.cpp; do
      [ -e "$file" ] || continue
      case " $keyboard " in *" $file "*) continue ;; esac
      grep -n '^#include "' "$file" | while IFS= read -r line; do
        target=$(printf '%s\n' "$line" | sed 's/.*#include "\([^/"]*\)\/.*/\1/')
        case " $allowed " in *" $target "*) ;; *) echo "include: $file:$line" ;; esac
      done
    done
  done
  for file in $keyboard; do
    grep -n '^#include "' "$file" | while IFS= read -r line; do
      target=$(printf '%s\n' "$line" | sed 's/.*#include "\([^"]*\)".*/\1/')
      case " $keyboard " in *" $target "*) ;; *) echo "include: $file:$line" ;; esac
    done
  done
)
if [ -n "$found" ]; then
  echo "links and includes against the direction of the layers:"
  echo "$found"
  exit 1
fi
exit 0
