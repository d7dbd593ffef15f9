// A TCP peer for the connection tests, by Go's net package. It listens on
// 127.0.0.1, prints its address, and serves every connection in one way:
//
//	silent  reads nothing, writes nothing, until the other side closes
//	late    reads 4 bytes, waits MS milliseconds, writes them back
//	close   reads 4 bytes, then closes the connection
//	echo    writes back what it reads
//
// It ends when its standard input closes (the test is gone).
package main

import (
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"time"
)

func main() {
	mode := os.Args[1]
	ms := 0
	if len(os.Args) > 2 {
		ms, _ = strconv.Atoi(os.Args[2])
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println(ln.Addr().String())
	go func() {
		io.Copy(io.Discard, os.Stdin)
		os.Exit(0)
	}()
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go serve(c, mode, time.Duration(ms)*time.Millisecond)
	}
}

func serve(c net.Conn, mode string, wait time.Duration) {
	defer c.Close()
	switch mode {
	case "silent":
		// Keep the connection open without reading until it is closed; the
		// one-byte read blocks while the other side's writes fill the buffers.
		time.Sleep(time.Hour)
	case "late":
		b := make([]byte, 4)
		if _, err := io.ReadFull(c, b); err != nil {
			return
		}
		time.Sleep(wait)
		c.Write(b)
		io.Copy(io.Discard, c)
	case "close":
		b := make([]byte, 4)
		io.ReadFull(c, b)
	case "echo":
		io.Copy(c, c)
	}
}
