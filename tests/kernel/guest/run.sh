#!/bin/sh
# The guest side of the real-kernel lane: every case in one boot. It only
# records what happened (exit statuses, program output, line states, SPI
# transfers, the system log) under /share/out; the host judges it.
#
# Facts go to /share/out/facts as "CASE.KEY VALUE" lines. A "case NAME"
# record in the system log marks where each case begins.
set -u
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
O=/share/out
F=/share/fixtures
B=/tmp/bin
GROUP=224.1.1.1
PORT=600
COOKIE=44DB7852
TRACE=/sys/kernel/debug/tracing

fact() { k=$1; shift; echo "$k $*" >>$O/facts; }
mark() {
    logger -t lane "case $1"
    echo "case $1" >$TRACE/trace_marker
}
state() { $B/lane-tool state "$1"; }
holder() { $B/lane-tool holder "$1"; }
exported() { [ -d /sys/class/gpio/gpio$1 ] && echo yes || echo no; }
joined() { $B/lane-tool joined $GROUP 20000 && echo yes || echo no; }
send() { $B/lane-tool send $GROUP $PORT "${1:-$COOKIE}"; }
# Waits until the system log holds PATTERN at least COUNT times.
wait_log() {
    n=0
    while [ "$(grep -c "$1" /tmp/syslog)" -lt "$2" ] && [ $n -lt 400 ]; do
        usleep 50000
        n=$((n + 1))
    done
}
# Runs the pulse: starts a watcher on the line, sends the cookie once the
# watcher has its first sample (with $sender, send by default), waits for
# the watcher. A PID (and a signal, SIGINT by default) is signalled when the
# line goes out.
sender=send
pulse() {
    $B/lane-tool watch "$1" 20000 ${3:-} ${4:-} >$O/$2.states &
    w=$!
    n=0
    while [ ! -s $O/$2.states ] && [ $n -lt 200 ]; do usleep 20000; n=$((n + 1)); done
    $sender
    wait $w
}
running() { [ -d /proc/$1 ] && ! grep -q '^State:[[:space:]]*Z' /proc/$1/status; }
# Waits (boundedly) for the shell's child $1 to end; its exit status in $rc.
# Not to be run in a $(...) subshell, which could not wait for it.
reap() {
    n=0
    while running "$1" && [ $n -lt 200 ]; do usleep 50000; n=$((n + 1)); done
    running "$1" && kill -KILL "$1"
    wait "$1"
    rc=$?
}
stop() {
    kill -INT "$1"
    reap "$1"
}
# SIGINT to a daemon that is not the shell's child (fork mode); $gone says
# whether it ended in time.
interrupt_child() {
    kill -INT "$1"
    n=0
    while [ -d /proc/$1 ] && [ $n -lt 200 ]; do usleep 50000; n=$((n + 1)); done
    gone=$([ -d /proc/$1 ] && echo no || echo yes)
}

# The dynamically linked armel programs need the target's glibc and inih.
cp -a /share/lib/. /lib/
mkdir -p $B
cp -a /share/bin/. $B/
: >$O/facts
uname -a >$O/uname

syslogd -n -O /tmp/syslog &
n=0
while [ ! -S /dev/log ] && [ $n -lt 100 ]; do usleep 50000; n=$((n + 1)); done
ip link set lo up
# Trace times on CLOCK_TAI, the system clock plus a whole number of seconds,
# so that a report's time can be set against the kernel's own edge. Chosen
# before anything is traced: a new clock empties the buffer.
echo tai >$TRACE/trace_clock
fact boot.trace_clock "$(cat $TRACE/trace_clock)"
echo 1 >$TRACE/events/gpio/enable
ip route add 224.0.0.0/4 dev lo
fact boot.kernel "$(uname -r) $(uname -m)"
fact boot.cpu "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"

# -t first, while no line is exported yet: nothing under /sys/class/gpio
# may be touched at start, on a trigger or at exit.
mark test_mode
$B/kelvaro -n -t -d 2 -f $F/line67.ini >$O/test_mode.out 2>&1 &
pid=$!
fact test_mode.joined "$(joined)"
send
wait_log "Camera triggered" 1
stop $pid
fact test_mode.status $rc
fact test_mode.exported "$(exported 67)"
fact test_mode.state "$(state 67)"

# First start on the default line 64. A pull-up on the mock line makes the
# released line read high, so the low during the pulse is the daemon's.
mark first_start
mockup=$(ls -d /sys/kernel/debug/gpio-mockup/gpiochip* | head -n1)
echo 1 >$mockup/0
fact first_start.before "$(state 64)"
$B/kelvaro -n -d 2 >$O/first_start.out 2>&1 &
pid=$!
fact first_start.joined "$(joined)"
fact first_start.exported "$(exported 64)"
fact first_start.idle "$(state 64)"
pulse 64 first_start
wait_log "Camera triggered" 2
fact first_start.after "$(state 64)"
# Drive the line as a stuck pulse would leave it; SIGINT must release it.
echo out >/sys/class/gpio/gpio64/direction
fact first_start.forced "$(state 64)"
stop $pid
fact first_start.status $rc
fact first_start.released "$(state 64)"

# Started again: the kernel refuses the second export with EBUSY, which the
# daemon reports at -d 1 and lives with.
mark restart
$B/kelvaro -n -d 1 >$O/restart.out 2>&1 &
pid=$!
fact restart.joined "$(joined)"
fact restart.idle "$(state 64)"
pulse 64 restart
wait_log "Camera triggered" 3
stop $pid
fact restart.status $rc
fact restart.released "$(state 64)"

# SIGINT that lands during the pulse: the pulse ends with the release, then
# the daemon stops.
mark signal_in_pulse
$B/kelvaro -n -d 2 -f $F/line65.ini >$O/signal_in_pulse.out 2>&1 &
pid=$!
fact signal_in_pulse.joined "$(joined)"
pulse 65 signal_in_pulse $pid
reap $pid
fact signal_in_pulse.status $rc
fact signal_in_pulse.released "$(state 65)"

# Fork mode: the parent exits 0, the detached child keeps triggering.
mark fork
$B/kelvaro -d 1 -f $F/line66.ini >$O/fork.out 2>&1
fact fork.parent_status "$?"
wait_log "Spawning daemon with PID" 1
child=$(pidof kelvaro)
fact fork.child "$child"
fact fork.joined "$(joined)"
fact fork.child_ppid "$(awk '/^PPid:/ {print $2}' /proc/$child/status)"
for fd in 0 1 2; do
    fact fork.child_fd$fd "$(readlink /proc/$child/fd/$fd || echo closed)"
done
pulse 66 fork
wait_log "Camera triggered" 5
pulse 66 fork_again
wait_log "Camera triggered" 6
interrupt_child $child
fact fork.child_gone "$gone"
fact fork.released "$(state 66)"

# The character device, on line 65 = offset 1 of gpio-mockup-A, named
# gpio-mockup-A-1 (gpio_mockup_named_lines). The sysfs export of the
# signal_in_pulse case still holds it, and a sysfs export and a request
# exclude each other: the request is refused with EBUSY, consumer "sysfs",
# until the line is unexported.
chipdev=/dev/$(basename $mockup)
fact cdev.chip $chipdev
triggered() { grep -c "Camera triggered" /tmp/syslog; }
info() { $B/lane-tool info $chipdev 1; }
mark cdev_sysfs_busy
fact cdev_sysfs_busy.holder "$(holder 65)"
$B/kelvaro -n -d 1 -f $F/cdev.ini >$O/cdev_sysfs_busy.out 2>&1
fact cdev_sysfs_busy.status "$?"
echo 65 >/sys/class/gpio/unexport
fact cdev_sysfs_busy.exported_after "$(exported 65)"

# Free now: requested as an input, consumer "kelvaro", and held; a pulse;
# SIGINT sets the line to input, then closes the request. The pull-up
# makes the released line read high, so the low is the daemon's.
mark cdev
echo 1 >$mockup/1
$B/kelvaro -n -d 2 -f $F/cdev.ini >$O/cdev.out 2>&1 &
pid=$!
fact cdev.joined "$(joined)"
fact cdev.idle "$(state 65)"
fact cdev.holder "$(holder 65)"
fact cdev.info "$(info)"
# and the request holds the line against a sysfs export in turn
fact cdev.sysfs_export "$({ echo 65 >/sys/class/gpio/export; } 2>/dev/null && echo taken || echo refused)"
n=$(triggered)
pulse 65 cdev
wait_log "Camera triggered" $((n + 1))
fact cdev.after "$(state 65)"
stop $pid
fact cdev.status $rc
fact cdev.released "$(state 65)"
fact cdev.released_info "$(info)"
fact cdev.exported "$(exported 65)"

# SIGKILL during a pulse: the kernel closes the request, which frees the
# line and leaves it as it was. The chip's free callback may change it
# (gpio-mockup's puts the line back to its pull).
mark cdev_kill
$B/kelvaro -n -d 1 -f $F/cdev.ini >$O/cdev_kill.out 2>&1 &
pid=$!
fact cdev_kill.joined "$(joined)"
pulse 65 cdev_kill $pid 9
reap $pid
fact cdev_kill.status $rc
fact cdev_kill.state "$(state 65)"
fact cdev_kill.info "$(info)"
fact cdev_kill.value "$(cat $mockup/1)"

# The next start, by the chip's path and the line's offset: its request as
# an input takes the line back from whatever the killed daemon left.
mark cdev_recover
printf '[kelvaro]\nchip = %s\nline = 1\n' $chipdev >/tmp/cdev-path.ini
$B/kelvaro -n -d 1 -f /tmp/cdev-path.ini >$O/cdev_recover.out 2>&1 &
pid=$!
fact cdev_recover.joined "$(joined)"
fact cdev_recover.info "$(info)"
fact cdev_recover.idle "$(state 65)"
stop $pid
fact cdev_recover.status $rc
fact cdev_recover.released_info "$(info)"

# Fork mode: the parent requests the line and exits; the request, shared
# with the child, stays held.
mark cdev_fork
$B/kelvaro -d 1 -f $F/cdev.ini >$O/cdev_fork.out 2>&1
fact cdev_fork.parent_status "$?"
wait_log "Spawning daemon with PID" 2
child=$(pidof kelvaro)
fact cdev_fork.child "$child"
fact cdev_fork.holder "$(holder 65)"
n=$(triggered)
pulse 65 cdev_fork
wait_log "Camera triggered" $((n + 1))
interrupt_child $child
fact cdev_fork.child_gone "$gone"
fact cdev_fork.released "$(state 65)"
fact cdev_fork.released_info "$(info)"

# Reports, on line 69 (offset 5, pulled up): the trigger goes from a socket
# that then waits for the answer; the daemon sends it from its own port once
# the pulse is over, with the time read right after the low write.
mark report
echo 1 >$mockup/5
printf '[kelvaro]\ngpio = 69\nreport = yes\nname = lane board\n' >/tmp/report.ini
$B/kelvaro -n -d 1 -f /tmp/report.ini >$O/report.out 2>&1 &
pid=$!
fact report.joined "$(joined)"
report_trigger() {
    $B/lane-tool report $GROUP $PORT $COOKIE 20000 >$O/report.answer 2>&1
    fact report.tool_status "$?"
}
sender=report_trigger
n=$(triggered)
pulse 69 report
sender=send
wait_log "Camera triggered" $((n + 1))
stop $pid
fact report.status $rc

# Status, on line 70 (offset 6, pulled up): one trigger fires, then a query
# goes from a socket that waits for the answer. The daemon is held stopped
# while the query goes out, so that the kernel's receive stamp, its t2, is
# told apart from a clock the daemon would read after its receive.
mark status
echo 1 >$mockup/6
printf '[kelvaro]\ngpio = 70\nstatus = yes\nname = lane\n' >/tmp/status.ini
$B/kelvaro -n -d 1 -f /tmp/status.ini >$O/status.out 2>&1 &
pid=$!
fact status.joined "$(joined)"
n=$(triggered)
pulse 70 status
wait_log "Camera triggered" $((n + 1))
$B/lane-tool status $GROUP $PORT 0123456789ABCDEF $COOKIE 20000 $pid >$O/status.answer 2>&1
fact status.tool_status "$?"
stop $pid
fact status.status $rc

# morvane on spidev. Each call: status, output and the transfers recorded
# by the SPI controller since the call before.
spi_log=/sys/kernel/debug/lane-spi/transfers
spi_seen=0
morvane() {
    name=$1
    shift
    $B/morvane "$@" >$O/morvane_$name.stdout 2>$O/morvane_$name.stderr
    fact morvane_$name.status "$?"
    if [ -f $spi_log ]; then
        tail -n +$((spi_seen + 1)) $spi_log >$O/morvane_$name.spi
        spi_seen=$(wc -l <$spi_log)
    else
        : >$O/morvane_$name.spi
    fi
    fact morvane_$name.select "$(state 68)"
}
mark morvane
morvane no_device fpga 0x12 0x34
insmod /lane/lane_spi.ko
n=0
while [ ! -c /dev/spidev0.0 ] && [ $n -lt 100 ]; do usleep 50000; n=$((n + 1)); done
fact morvane.spidev "$(ls -l /dev/spidev0.0)"
morvane no_select fpga 0x12 0x34
# The system, not the tool, exports the bus-select line and makes it an
# output (low at once). While it is still an input, the kernel refuses the
# selection (EPERM), and no frame may go out.
echo 68 >/sys/class/gpio/export
morvane select_input fpga 0x12 0x34
echo out >/sys/class/gpio/gpio68/direction
morvane fpga fpga 0x12 0x34
morvane is is 5 255
morvane fpga_again fpga 1 2
morvane addr_bit7 is 0x85 1

cp /tmp/syslog $O/syslog
cp $TRACE/trace $O/trace
fact done yes
