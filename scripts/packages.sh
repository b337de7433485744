# The Debian packages the project builds, tests and runs with; sourced by
# scripts/test-all.sh and scripts/demo.sh. dlib's link line names the BLAS,
# LAPACK, JPEG and PNG libraries without its package depending on them.
# curl and wrk serve the demo's examples and the feed server's load scripts.
QX_PACKAGES="build-essential cmake ninja-build libboost-dev libboost-thread-dev libboost-system-dev
libboost-date-time-dev libcrypto++-dev libdlib-dev libgtest-dev libgmock-dev libbenchmark-dev clang
libblas-dev liblapack-dev libjpeg-dev libpng-dev libsqlite3-dev zlib1g-dev curl wrk"
