// The platform's side of the ingest options' tests.
//
//	oracle json < values   the JSON form of an options record filled from
//	                       lines "Member<TAB>hex(value)" (a list member takes
//	                       one line per element; booleans "true"/"false",
//	                       integers in decimal)
//	oracle errors < cases  for each line "kind<TAB>hex(text)" one line: the
//	                       message the check of that kind gives, or "ok"
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"net"
	"os"
	"reflect"
	"strconv"
	"strings"
	"time"
)

type IngestStreamConfig struct {
	Enable_Compression bool `json:",omitempty"`
}

type IngestConfig struct {
	IngestStreamConfig
	Ingester_Name              string   `json:",omitempty"`
	Ingest_Secret              string   `json:"-"`
	Ingest_Secret_File         string   `json:"-"`
	Connection_Timeout         string   `json:",omitempty"`
	Verify_Remote_Certificates bool     `json:"-"`
	Insecure_Skip_TLS_Verify   bool     `json:",omitempty"`
	Cleartext_Backend_Target   []string `json:",omitempty"`
	Encrypted_Backend_Target   []string `json:",omitempty"`
	Pipe_Backend_Target        []string `json:",omitempty"`
	Log_Level                  string   `json:",omitempty"`
	Log_File                   string   `json:",omitempty"`
	Log_UDP_Target             string   `json:",omitempty"`
	Disable_Self_Ingest        bool
	Source_Override            string `json:",omitempty"`
	Rate_Limit                 string `json:",omitempty"`
	Ingester_UUID              string `json:",omitempty"`
	Cache_Depth                int    `json:",omitempty"`
	Cache_Mode                 string `json:",omitempty"`
	Ingest_Cache_Path          string `json:",omitempty"`
	Max_Ingest_Cache           int    `json:",omitempty"`
	Log_Source_Override        string `json:",omitempty"`
	Label                      string `json:",omitempty"`
	Disable_Multithreading     bool
	Stats_Sample_Interval      string `json:",omitempty"`
	Timestamp_Max_Past_Delta   string
	Timestamp_Max_Future_Delta string
	Max_Entry_Size             int `json:",omitempty"`
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, err)
	os.Exit(1)
}

func lines(fn func(a, b string)) {
	sc := bufio.NewScanner(os.Stdin)
	sc.Buffer(make([]byte, 1<<20), 1<<20)
	for sc.Scan() {
		a, h, _ := strings.Cut(sc.Text(), "\t")
		b, err := hex.DecodeString(h)
		if err != nil {
			fail(err)
		}
		fn(a, string(b))
	}
}

func doJSON() {
	var c IngestConfig
	v := reflect.ValueOf(&c).Elem()
	lines(func(name, val string) {
		f := v.FieldByName(name)
		if !f.IsValid() {
			fail(fmt.Errorf("no member %s", name))
		}
		switch f.Kind() {
		case reflect.String:
			f.SetString(val)
		case reflect.Bool:
			f.SetBool(val == "true")
		case reflect.Int:
			n, err := strconv.ParseInt(val, 10, 64)
			if err != nil {
				fail(err)
			}
			f.SetInt(n)
		case reflect.Slice:
			f.Set(reflect.Append(f, reflect.ValueOf(val)))
		}
	})
	b, err := json.Marshal(&c)
	if err != nil {
		fail(err)
	}
	os.Stdout.Write(b)
}

// The checks, with the messages their failures give.
func check(kind, s string) error {
	switch kind {
	case "timeout":
		if strings.TrimSpace(s) == "" {
			return nil
		}
		d, err := time.ParseDuration(strings.TrimSpace(s))
		if err != nil {
			return err
		}
		if d < 0 {
			return errors.New("Invalid connection timeout")
		}
	case "udp":
		host, port, err := net.SplitHostPort(s)
		if err != nil {
			return fmt.Errorf("Invalid Log-UDP-Target %q %w", s, err)
		}
		if host == "" {
			return fmt.Errorf("Invalid Log-UDP-Target %q missing host", s)
		}
		if port == "" {
			return fmt.Errorf("Invalid Log-UDP-Target %q missing port", s)
		}
		p, err := strconv.ParseUint(port, 10, 16)
		if err != nil {
			return fmt.Errorf("Invalid Log-UDP-Target %q port %s is invalid %w", s, port, err)
		}
		if p == 0 {
			return fmt.Errorf("Invalid Log-UDP-Target %q port %s is invalid", s, port)
		}
	case "stats":
		if _, err := time.ParseDuration(s); err != nil {
			return fmt.Errorf("invalid Stats-Sample-Interval %s %w", s, err)
		}
	case "past":
		if _, err := time.ParseDuration(s); err != nil {
			return fmt.Errorf("Could not parse Timestamp-Max-Past-Delta: %v", err)
		}
	case "bool":
		_, err := strconv.ParseBool(strings.ToLower(s))
		return err
	case "float":
		_, err := strconv.ParseFloat(s, 64)
		return err
	case "float32":
		x, err := strconv.ParseFloat(s, 64)
		if err != nil {
			return err
		}
		if reflect.ValueOf(float32(0)).OverflowFloat(x) {
			return fmt.Errorf("%f overflows %T", x, float32(0))
		}
	case "int8":
		n, err := strconv.ParseInt(s, 10, 64)
		if err != nil {
			return err
		}
		if reflect.ValueOf(int8(0)).OverflowInt(n) {
			return fmt.Errorf("%d overflows %T", n, int8(0))
		}
	default:
		return fmt.Errorf("unknown kind %s", kind)
	}
	return nil
}

func doErrors() {
	lines(func(kind, s string) {
		if err := check(kind, s); err != nil {
			fmt.Println(err)
		} else {
			fmt.Println("ok")
		}
	})
}

func main() {
	if len(os.Args) != 2 {
		fail(errors.New("usage: oracle json|errors"))
	}
	switch os.Args[1] {
	case "json":
		doJSON()
	case "errors":
		doErrors()
	default:
		fail(errors.New("usage: oracle json|errors"))
	}
}
