// A fake datastore for the datastore client's tests: the server side of the
// authentication exchange, then net/rpc with Datastore.GetWebserverList and
// Datastore.AddLogs. It prints one JSON object per line for each event:
// {"event":"listening","addr":...} first, then "auth" (with "ok"), "list"
// and "logs" (the received records in a canonical form). It ends when its
// standard input closes.
package main

import (
	"bufio"
	"crypto/rand"
	"crypto/sha512"
	"crypto/subtle"
	"crypto/tls"
	"encoding/gob"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/rpc"
	"os"
	"strings"
	"sync"
	"time"
)

type RawEnumeratedValue struct {
	Type uint16
	Data []byte
}

type EnumeratedPair struct {
	Name     string
	Value    string
	RawValue RawEnumeratedValue
}

type StringTagEntry struct {
	TS         time.Time
	Tag        string
	SRC        net.IP
	Data       []byte
	Enumerated []EnumeratedPair
}

type ClientList struct {
	Clients []string
}

var (
	listen  = flag.String("listen", "127.0.0.1:0", "address to listen on")
	secret  = flag.String("secret", "", "shared control secret")
	cert    = flag.String("cert", "", "TLS certificate (PEM); plain TCP without it")
	key     = flag.String("key", "", "TLS key (PEM)")
	list    = flag.String("list", "", "comma-separated web servers")
	slow    = flag.Duration("slow", 0, "delay of GetWebserverList")
	fail    = flag.String("fail", "", "error text of GetWebserverList")
	version = flag.Uint("version", 12, "API version announced")

	outMu sync.Mutex
)

func emit(v map[string]interface{}) {
	b, _ := json.Marshal(v)
	outMu.Lock()
	os.Stdout.Write(append(b, '\n'))
	outMu.Unlock()
}

type Datastore struct{}

func (Datastore) GetWebserverList(arg int, reply *ClientList) error {
	emit(map[string]interface{}{"event": "list", "arg": arg})
	time.Sleep(*slow)
	if *fail != "" {
		return errors.New(*fail)
	}
	if *list != "" {
		reply.Clients = strings.Split(*list, ",")
	}
	return nil
}

func (Datastore) AddLogs(entries []StringTagEntry, reply *int) error {
	var out []interface{}
	for _, e := range entries {
		_, off := e.TS.Zone()
		var en []interface{}
		for _, p := range e.Enumerated {
			en = append(en, map[string]interface{}{"Name": p.Name, "Value": p.Value,
				"Type": p.RawValue.Type, "Data": hex.EncodeToString(p.RawValue.Data)})
		}
		out = append(out, map[string]interface{}{
			"unix": e.TS.Unix(), "nsec": e.TS.Nanosecond(), "off": off, "utc": e.TS.Location() == time.UTC,
			"Tag": e.Tag, "SRC": hex.EncodeToString(e.SRC), "Data": hex.EncodeToString(e.Data), "Enumerated": en,
		})
	}
	emit(map[string]interface{}{"event": "logs", "entries": out})
	return nil
}

func serve(c net.Conn) {
	defer c.Close()
	enc := gob.NewEncoder(c)
	dec := gob.NewDecoder(c)
	challenge := make([]byte, 48)
	rand.Read(challenge)
	if enc.Encode([]uint32{0x5441524E, uint32(*version)}) != nil || enc.Encode(challenge) != nil {
		return
	}
	var resp []byte
	if err := dec.Decode(&resp); err != nil {
		emit(map[string]interface{}{"event": "auth", "ok": false, "error": err.Error()})
		return
	}
	d := sha512.Sum512([]byte(*secret))
	want := sha512.Sum512(append(append([]byte{}, challenge...), d[:]...))
	ok := subtle.ConstantTimeCompare(resp, want[:]) == 1
	emit(map[string]interface{}{"event": "auth", "ok": ok})
	if enc.Encode(ok) != nil || !ok {
		return
	}
	srv := rpc.NewServer()
	srv.Register(Datastore{})
	srv.ServeConn(c)
}

func main() {
	flag.Parse()
	var ln net.Listener
	var err error
	if *cert != "" {
		var kp tls.Certificate
		kp, err = tls.LoadX509KeyPair(*cert, *key)
		if err == nil {
			ln, err = tls.Listen("tcp", *listen, &tls.Config{Certificates: []tls.Certificate{kp}})
		}
	} else {
		ln, err = net.Listen("tcp", *listen)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	emit(map[string]interface{}{"event": "listening", "addr": ln.Addr().String()})
	go func() {
		io.Copy(io.Discard, bufio.NewReader(os.Stdin))
		os.Exit(0)
	}()
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go serve(c)
	}
}
