// The expected results of general_test.cpp's text cases, from the script
// language's own standard library: go run general_expected.go
package main

import (
	"crypto/hmac"
	"crypto/md5"
	"crypto/sha1"
	"crypto/sha256"
	"crypto/sha512"
	"crypto/subtle"
	"errors"
	"fmt"
	"net"
	"path/filepath"
	"strconv"
	"strings"
	"time"
	"unicode"
	"unicode/utf8"
)

func main() {
	fmt.Printf("%x\n%x\n%x\n%x\n%x\n%x\n", md5.Sum([]byte("abc")), sha1.Sum([]byte("abc")), sha256.Sum224([]byte("abc")), sha256.Sum256([]byte("abc")), sha512.Sum384([]byte("abc")), sha512.Sum512([]byte("abc")))
	fmt.Println(hmac.Equal([]byte("mac"), []byte("mac")), subtle.ConstantTimeCompare([]byte("abc"), []byte("abd")))
	fmt.Println(errors.Is(errors.New("x"), errors.New("x")), errors.Unwrap(errors.New("plain")))
	fmt.Println(strconv.Atoi("-42"))
	fmt.Println(strconv.Atoi("4x"))
	fmt.Println(strconv.FormatBool(true), strconv.FormatInt(-255, 16), strconv.FormatUint(255, 2), strconv.Itoa(-7))
	fmt.Println(strconv.ParseBool("T"))
	fmt.Println(strconv.ParseFloat("1.5e3", 64))
	fmt.Println(strconv.ParseInt("-0x1f", 0, 64))
	fmt.Println(strconv.ParseUint("0b101", 0, 8))
	fmt.Println(strings.EqualFold("Go", "GO"), strings.ToLower("ÀB"), strings.ToUpper("héllo"), "["+strings.TrimSpace("\t a b \n")+"]")
	d, f := filepath.Split("a/b/c.txt")
	fmt.Println(filepath.Base("/a/b.txt"), filepath.Clean("a//b/../c/."), filepath.Dir("/a/b/"), filepath.Ext("x.tar.gz"), filepath.IsAbs("/x"), d, f)
	fmt.Println(unicode.IsControl(10), unicode.IsDigit(1635), unicode.IsGraphic(32), unicode.IsLetter(233), unicode.IsLower(97), unicode.IsMark(769), unicode.IsNumber(189), unicode.IsPrint(12288), unicode.IsPunct(33), unicode.IsSpace(133), unicode.IsSymbol(43), unicode.IsTitle(453), unicode.IsUpper(937))
	fmt.Println(unicode.SimpleFold(107), unicode.ToLower(65), unicode.ToTitle(454), unicode.ToUpper(454))
	fmt.Println(utf8.DecodeLastRuneInString("a\xc3\xa9"))
	fmt.Println(utf8.DecodeRuneInString("\xff"))
	fmt.Println(utf8.RuneCountInString("h\xc3\xa9llo"), utf8.RuneLen(65536), utf8.ValidRune(55296), utf8.ValidString("a\xc0"))
	fmt.Println(net.JoinHostPort("::1", "80"))
	fmt.Println(net.SplitHostPort("[::1]:80"))
	fmt.Println(net.ParseIP("::ffff:192.0.2.1"))
	fmt.Println(time.FixedZone("EST", -18000))
	fmt.Println(time.LoadLocation("UTC"))
	fmt.Println(time.ParseDuration("1h30m"))
	fmt.Println(time.ParseDuration("1x"))
	t, _ := time.Parse(time.RFC3339, "2006-01-02T15:04:05-07:00")
	fmt.Println(t.Unix())
	t2, _ := time.ParseInLocation("2006-01-02 15:04:05", "2006-01-02 15:04:05", time.FixedZone("EAST", 3600))
	fmt.Println(t2.Unix(), time.Kitchen, time.RFC3339)
}
