#!/usr/bin/env bash
# A server setting holding ';', '"' or '\' must stop the configure step with
# a message naming the setting: CMake would otherwise cut a value at ';' and
# build a launcher for another server than the one asked for. A plain value
# must configure. Usage: build_settings_test.sh SOURCE_DIR SCRATCH_DIR
set -u
source_dir=$1
scratch=$2
failures=0
check() {
    local expect=$1 setting=$2 value=$3 out status
    rm -rf "$scratch"
    out=$(cmake -S "$source_dir" -B "$scratch" -DVELLMORA_TESTS=OFF -DVELLMORA_BENCH=OFF \
        "-D$setting=$value" 2>&1)
    status=$?
    if [ "$expect" = refused ]; then
        if [ $status -eq 0 ] || ! grep -q "$setting must not contain" <<<"$out"; then
            echo "FAIL: $setting='$value' was not refused by name (status $status)"
            failures=$((failures + 1))
        fi
    elif [ $status -ne 0 ]; then
        echo "FAIL: $setting='$value' was refused:"
        echo "$out" | tail -5
        failures=$((failures + 1))
    fi
}
check refused VELLMORA_SERVER_NAME 'updates.example.com;evil.example'
check refused VELLMORA_ROOT_PATH '/vellmora"x'
check refused VELLMORA_UPDATE_LIST_NAME 'update\list.gz'
check accepted VELLMORA_ROOT_PATH '/vellmora/release-2'
rm -rf "$scratch"
[ $failures -eq 0 ] && echo "build settings: all cases hold"
exit $((failures > 0))
