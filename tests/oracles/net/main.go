// Prints the platform's own results for a table of address, path and
// command-line inputs, one JSON object per line:
//
//	{"op":"split","args":["h:1"],"out":["h","1",""]}
//
// The C++ test replays every line through our implementation and compares
// the results byte for byte.
package main

import (
	"bytes"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"net"
	"os"
	"path/filepath"
	"strconv"
	"time"
)

type record struct {
	Op   string   `json:"op"`
	Args []string `json:"args"`
	Out  []string `json:"out"`
}

var enc = json.NewEncoder(os.Stdout)

func emit(op string, args []string, out ...string) {
	if err := enc.Encode(record{op, args, out}); err != nil {
		panic(err)
	}
}

func errText(err error) string {
	if err == nil {
		return ""
	}
	return err.Error()
}

func b(v bool) string {
	if v {
		return "1"
	}
	return "0"
}

// The classes of an address, in a fixed order.
func classes(ip net.IP) string {
	return "G" + b(ip.IsGlobalUnicast()) + " L" + b(ip.IsLoopback()) + " M" + b(ip.IsMulticast()) +
		" LU" + b(ip.IsLinkLocalUnicast()) + " LM" + b(ip.IsLinkLocalMulticast()) +
		" P" + b(ip.IsPrivate()) + " U" + b(ip.IsUnspecified()) + " 4:" + strconv.Itoa(len(ip.To4())) +
		" 16:" + strconv.Itoa(len(ip.To16()))
}

var hostPorts = []string{
	"h:1", "h:1:2", "h", "[::1", "a]:1", "a[:1", "[::1]:80", "[::1]", "::1", "[a]b:1",
	"[a]:1:2", "[[a]]:1", "[a]]:1", "[a[]:1", "", ":", "h:", ":80", "[]:", "[]:1",
	"[fe80::1%eth0]:443", "host:port:extra", "[1::]:80]", "x[y]:1", "a:1]", "[a]:1]",
	"1.2.3.4:5", "[1.2.3.4]:5", "dshost:9405", "[fe80::1]:9405", "[:]:1", "]:1", "[:1",
	"a b:c d", "h:99999999", "[::1]:", "[[::1]:80", "[::1]]:80", "[::1]x:80",
}

var joins = [][2]string{
	{"h", "1"}, {"::1", "80"}, {"", ""}, {"", "80"}, {"fe80::1%eth0", "1"}, {"[::1]", "2"},
	{"1.2.3.4", ""}, {":", ":"},
}

var ips = []string{
	"1.2.3.4", "1.2.3.04", "01.2.3.4", "0.0.0.0", "00.0.0.0", "1.2.3.4.", "256.1.1.1",
	"1.2.3", "1..2.3", "1.2.3.4.5", "::", ":", ":::", "::1", "1::", "::ffff:1.2.3.4",
	"::ffff:01.2.3.4", "::FFFF:1.2.3.4", "0:0:0:0:0:ffff:1.2.3.4", "::1.2.3.4", "1::1.2.3.4",
	"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:7:1.2.3.4", "1:2:3:4:5:1.2.3.4", "fe80::1%eth0",
	"2001:db8::", "2001:db8:0:0:1:0:0:1", "2001:0:0:1:0:0:0:1", "0:0:1:0:0:0:0:0",
	"1:0:0:0:0:0:0:1", "0:1:0:1:0:1:0:1", "1:0:1:0:1:0:1:0", "00000000001::", "fffff::",
	"ffff::", "FFFF::", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7::",
	"::2:3:4:5:6:7:8", "1::2:3:4:5:6:7:8", "::ffff:0:0", "::ffff:ffff:ffff",
	"::ffff:255.255.255.255", " 1.2.3.4", "1.2.3.4 ", "1.2.3.-4", "+1.2.3.4", "0x1.2.3.4",
	"1e2.0.0.1", "[::1]", "localhost", "", "ff02::1", "ff01::1", "fe80::", "febf:ffff::1",
	"fec0::1", "fc00::", "fdff::1", "fe00::1", "169.254.0.1", "169.254.255.255", "224.0.0.0",
	"224.0.0.251", "224.0.1.1", "239.255.255.255", "240.0.0.1", "255.255.255.255",
	"127.1.2.3", "10.255.255.255", "172.15.0.1", "172.16.0.1", "172.31.255.255", "172.32.0.1",
	"192.168.0.0", "192.169.0.1", "100.64.0.1", "::ffff:127.0.0.1", "::ffff:169.254.1.1",
	"::ffff:224.0.0.1", "::ffff:10.0.0.1", "::ffff:0.0.0.0", "::0.0.0.0", "::1:1.2.3.4",
	"::ffff:1.2.3.4:5", "1:2::3:4::5", "1:::2", "a:b:c:d:e:f:a:b", "2001:DB8::A:B",
	"::fffe:1.2.3.4", "0:0:0:0:0:fffe:102:304", "::ffff:102:304", "1.2.3.4%eth0",
	"1.2.3.255", "0.255.255.255", "::0:1", "0::0", "1:0::", "::0:0:0:1:0", "2001:db8:1::ab9:C0A8:102",
}

var ipBytes = []string{
	"0a000001", "ffffffff", "00000000", "7f000001", "e0000001", "a9fe0001", "c0a80101",
	"00000000000000000000ffff01020304", "00000000000000000000ffffffffffff",
	"00000000000000000000000001020304", "fe800000000000000000000000000001",
	"00000000000000000000000000000000", "00000000000000000000000000000001",
	"ff020000000000000000000000000001", "20010db8000000000000000000000001",
}

var paths = []string{
	"", ".", "..", "/", "//", "///", "a", "a/", "a//", "/a", "/a/", "a/b", "a//b/./c", "/../x",
	"../x", "../../a/..", "a/..", "a/../..", "a/b/../../../c", "/a/b/../../..", "/..", "/../..",
	"./", "./a/./b/.", "a/.../b", "a/..b/c", "abc/./../def", "a/b/c/../../..", ".a", "a.",
	"a.b.c", "a/b.c/d", "a/b.c/", "/a.b", "x/.hidden", "..a/..b", "a/./.", "/./", ".//.",
	"/opt//tarnisol/./etc/../etc/lb.conf", "a\\b/c", "~/x/../y", "a/b/", "/dev/shm/",
}

var pathJoins = [][]string{
	{"a", "b"}, {"a", "", "b"}, {"", ""}, {""}, {}, {"", "a"}, {"/dev/shm/", "x"},
	{"/dev/shm/", "../etc/passwd"}, {"/dev/shm", "/x"}, {"a/", "/b/"}, {"/", "/"}, {"a", "b", "c"},
	{"/", ""}, {"", "/"}, {"..", "a"}, {".", "."}, {"a", ".."}, {"a", "../.."},
}

// The load balancer's switches, as its components register them.
func lbSet(out *bytes.Buffer) (*flag.FlagSet, func() []string) {
	fs := flag.NewFlagSet("loadbalancer", flag.ContinueOnError)
	fs.SetOutput(out)
	version := fs.Bool("version", false, "Print version and exit")
	cfg := fs.String("config-override", "", "Override the default configuration file for tarnisol")
	stderr := fs.String("stderr", "", "Redirect stderr to a shared memory file")
	validate := fs.Bool("validate", false, "Load configuration file and exit")
	return fs, func() []string {
		return []string{b(*version), *cfg, *stderr, b(*validate)}
	}
}

// A set with every kind of switch and usage form.
func mixedSet(out *bytes.Buffer) (*flag.FlagSet, func() []string) {
	fs := flag.NewFlagSet("mixed", flag.ContinueOnError)
	fs.SetOutput(out)
	v := fs.Bool("v", false, "verbose")
	on := fs.Bool("on", true, "starts `on`")
	n := fs.Int64("n", 0, "a count")
	size := fs.Int64("size", -5, "the `bytes` to use\nper call")
	u := fs.Uint64("u", 7, "unsigned")
	name := fs.String("name", "lb \"x\"\t\u00e9", "a name")
	s := fs.String("s", "", "short")
	wait := fs.Duration("wait", 1500*time.Millisecond, "how long")
	zero := fs.Duration("zero", 0, "no default shown")
	q := fs.String("q`", "", "a lone ` quote")
	return fs, func() []string {
		return []string{b(*v), b(*on), strconv.FormatInt(*n, 10), strconv.FormatInt(*size, 10),
			strconv.FormatUint(*u, 10), *name, *s, wait.String(), zero.String(), *q}
	}
}

var lbLines = [][]string{
	{}, {"-version"}, {"--version"}, {"-version=true"}, {"-version=false"}, {"-version=0"},
	{"-version=T"}, {"-version=TRUE"}, {"-version=True"}, {"-version=tRUE"}, {"-version=maybe"},
	{"-version="}, {"-version", "false", "-stderr", "x"}, {"-config-override"},
	{"-config-override", "/x.conf"}, {"-config-override=/y.conf", "-stderr", "n"},
	{"-config-override="}, {"-config-override", "-version"}, {"-x"}, {"--x=1"}, {"-h"},
	{"-help"}, {"--help"}, {"-h=1"}, {"-version", "-h", "-stderr", "x"}, {"---version"},
	{"-=x"}, {"-", "-version"}, {"--", "-version"}, {"-version", "--", "-stderr"},
	{"x", "-version"}, {"-stderr=a=b"}, {"-stderr", ""}, {"-stderr", "a", "-stderr", "b"},
	{"-validate", "-version=1", "rest", "-x"}, {"-VERSION"}, {"-version ", "x"},
	{"-config-override", "a", "b"}, {"--config-override=c"}, {"-stderr"}, {"- -version"},
	{"-é"}, {"-validate=f", "-version=F"}, {"-help", "-x"}, {"-x", "-help"},
}

var mixedLines = [][]string{
	{}, {"-n", "0x1f", "-u=0b101", "-wait", "1m30s"}, {"-n", "99999999999999999999"},
	{"-n", "-99999999999999999999"}, {"-n", "1_000"}, {"-n", "010"}, {"-n", "0o17"},
	{"-n", "08"}, {"-n", "-0x10"}, {"-n", "+5"}, {"-n", ""}, {"-u", "-1"},
	{"-u", "18446744073709551616"}, {"-u", "18446744073709551615"}, {"-wait=5"},
	{"-wait", "-1.5h"}, {"-wait", "1µs"}, {"-wait", "1μs"}, {"-wait", ""}, {"-v", "-on=false"},
	{"-on=maybe"}, {"-n"}, {"-s", "x", "-q`", "y"}, {"-h"}, {"-n=12", "-size", "3"},
	{"-zero", "0s", "-wait", "0"}, {"-nope"}, {"-name", "", "-v=1"},
}

func flagLines(op string, mk func(*bytes.Buffer) (*flag.FlagSet, func() []string), lines [][]string) {
	for _, line := range lines {
		var out bytes.Buffer
		fs, values := mk(&out)
		err := fs.Parse(line)
		res := []string{errText(err), out.String()}
		res = append(res, values()...)
		res = append(res, strconv.Itoa(fs.NArg()))
		res = append(res, fs.Args()...)
		if line == nil {
			line = []string{}
		}
		emit(op, line, res...)
	}
	// The usage text alone.
	var out bytes.Buffer
	fs, _ := mk(&out)
	fs.Usage()
	emit(op+"usage", []string{}, out.String())
}

func main() {
	for _, hp := range hostPorts {
		host, port, err := net.SplitHostPort(hp)
		emit("split", []string{hp}, host, port, errText(err))
	}
	for _, j := range joins {
		emit("join", j[:], net.JoinHostPort(j[0], j[1]))
	}
	for _, s := range ips {
		ip := net.ParseIP(s)
		emit("ip", []string{s}, ip.String(), strconv.Itoa(len(ip)), classes(ip))
	}
	for _, h := range ipBytes {
		raw, err := hex.DecodeString(h)
		if err != nil {
			panic(err)
		}
		ip := net.IP(raw)
		emit("ipbytes", []string{h}, ip.String(), classes(ip))
	}
	for _, p := range paths {
		dir, file := filepath.Split(p)
		emit("path", []string{p}, filepath.Clean(p), filepath.Base(p), filepath.Dir(p),
			filepath.Ext(p), b(filepath.IsAbs(p)), dir, file)
	}
	for _, elems := range pathJoins {
		if elems == nil {
			elems = []string{}
		}
		emit("pathjoin", elems, filepath.Join(elems...))
	}
	// This host's interface addresses, in the order the system lists them.
	if addrs, err := net.InterfaceAddrs(); err == nil {
		texts := []string{}
		for _, a := range addrs {
			texts = append(texts, a.String())
		}
		emit("ifaddrs", []string{}, texts...)
	}
	flagLines("lbflag", lbSet, lbLines)
	flagLines("mixedflag", mixedSet, mixedLines)
	fmt.Fprintln(os.Stderr, "oracle done")
}
