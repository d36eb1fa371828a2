# Wait bounds of the shell helpers on a busy machine, as tests/support/time_scale.h and
# tests/system/box.py give them to C++ and Python: QEL_TEST_TIME_SCALE (a number, at least 1;
# scripts/test.sh sets 3) stretches every bound that only ends a wait for an event.
#
#   . tests/support/time_scale.sh
#   scaled_seconds 30      # 30 s times the scale, rounded up to whole seconds

scaled_seconds() {
    awk -v n="$1" -v s="${QEL_TEST_TIME_SCALE:-1}" \
        'BEGIN { if (s + 0 < 1) s = 1; t = n * s; r = int(t); if (r < t) r++; print r }'
}
