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

# The scheme: https without a port means port 443 and a TLS launcher; any
# other scheme stops the configure step by name.
rm -rf "$scratch"
out=$(cmake -S "$source_dir" -B "$scratch" -DVELLMORA_TESTS=OFF -DVELLMORA_BENCH=OFF \
    -DVELLMORA_SERVER_SCHEME=https -DVELLMORA_SERVER_PORT= 2>&1)
generated="$scratch/launcher/vellmora-launcher_config_generated"
if ! grep -q '^server_port|VELLMORA_SERVER_PORT|443$' "$generated/settings.txt" ||
    ! grep -q 'config_server_use_tls = 1;' "$generated/transport.cpp" ||
    ! grep -q 'config_test_trusted_ca\[\] = "";' "$generated/transport.cpp"; then
    echo "FAIL: an https build without a port is not a TLS launcher on port 443:"
    echo "$out" | tail -5
    failures=$((failures + 1))
fi
rm -rf "$scratch"
out=$(cmake -S "$source_dir" -B "$scratch" -DVELLMORA_TESTS=OFF -DVELLMORA_BENCH=OFF \
    -DVELLMORA_SERVER_SCHEME=ftp 2>&1)
if [ $? -eq 0 ] || ! grep -q "VELLMORA_SERVER_SCHEME must be http or https" <<<"$out"; then
    echo "FAIL: VELLMORA_SERVER_SCHEME=ftp was not refused by name"
    failures=$((failures + 1))
fi
rm -rf "$scratch"
[ $failures -eq 0 ] && echo "build settings: all cases hold"
exit $((failures > 0))
