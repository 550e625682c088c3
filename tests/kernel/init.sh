#!/bin/sh
# /init of the test board's initramfs. It mounts the shared folder, runs the
# host's run script from it and leaves an exit line there for the host,
# then stops the board (QEMU runs with -no-reboot, so a restart ends it).
/bin/busybox --install -s
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mount -t debugfs debugfs /sys/kernel/debug
mount -t tmpfs tmpfs /tmp
mkdir -p /share
rc=100
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 share /share; then
    mkdir -p /share/out
    if [ -f /share/run.sh ]; then
        sh /share/run.sh >/share/out/run.log 2>&1
        rc=$?
    else
        rc=101
    fi
    echo "lane-exit $rc" >/share/out/exit
    umount /share
fi
echo "lane-exit $rc"
reboot -f
