// The streams and expected results of general_test.cpp's gzip and zlib
// cases, from the script language's own readers and writers:
// go run compress_expected.go
package main

import (
	"bytes"
	"compress/gzip"
	"compress/zlib"
	"encoding/hex"
	"fmt"
	"io"
)

func readAll(open func(io.Reader) (io.Reader, error), b []byte) string {
	r, err := open(bytes.NewReader(b))
	if err != nil {
		return "open: " + err.Error()
	}
	out, err := io.ReadAll(r)
	if err != nil {
		return string(out) + "|" + err.Error()
	}
	return string(out) + "|nil"
}

func main() {
	var g bytes.Buffer
	w := gzip.NewWriter(&g)
	w.Write([]byte("hello, world\n"))
	w.Close()
	w = gzip.NewWriter(&g)
	w.Write([]byte("again\n"))
	w.Close()
	gz := g.Bytes()
	var z bytes.Buffer
	zw := zlib.NewWriter(&z)
	zw.Write([]byte("hello, world\n"))
	zw.Close()
	zb := z.Bytes()
	fmt.Println(hex.EncodeToString(gz))
	fmt.Println(hex.EncodeToString(zb))
	gopen := func(r io.Reader) (io.Reader, error) { return gzip.NewReader(r) }
	zopen := func(r io.Reader) (io.Reader, error) { return zlib.NewReader(r) }
	badsum := append([]byte{}, gz...)
	badsum[len(badsum)-8] ^= 1 // CRC of the second member
	zbad := append([]byte{}, zb...)
	zbad[len(zbad)-1] ^= 1
	for _, c := range [][]byte{gz, nil, []byte("not gzip data"), gz[:15], badsum} {
		fmt.Printf("%q\n", readAll(gopen, c))
	}
	for _, c := range [][]byte{zb, nil, []byte("not zlib data"), zb[:5], zbad} {
		fmt.Printf("%q\n", readAll(zopen, c))
	}
	_, err := gzip.NewWriterLevel(&g, 10)
	fmt.Println(err)
	_, err = zlib.NewWriterLevel(&g, -3)
	fmt.Println(err)
}
