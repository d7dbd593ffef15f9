// The expected results of general_test.cpp's text cases, from the script
// language's own standard library: go run general_expected.go
package main

import (
	"bytes"
	"crypto/hmac"
	"crypto/md5"
	"crypto/sha1"
	"crypto/sha256"
	"crypto/sha512"
	"crypto/subtle"
	"encoding/base64"
	"encoding/hex"
	"errors"
	"fmt"
	"hash"
	"hash/adler32"
	"hash/crc32"
	"io"
	"math"
	"math/bits"
	"net"
	"path"
	"path/filepath"
	"regexp"
	"sort"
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
	fmt.Println(bytes.Compare([]byte("a"), []byte("b")), bytes.Contains([]byte("seafood"), []byte("foo")), bytes.Count([]byte("cheese"), []byte("e")), bytes.Count([]byte("five"), nil), bytes.Equal([]byte("go"), []byte("go")), bytes.EqualFold([]byte("Go"), []byte("GO")))
	fmt.Println(bytes.HasPrefix([]byte("golang"), []byte("go")), bytes.HasSuffix([]byte("golang"), []byte("ng")), bytes.Index([]byte("chicken"), []byte("ken")), bytes.IndexByte([]byte("golang"), 108), bytes.LastIndex([]byte("go gopher"), []byte("go")), bytes.LastIndexByte([]byte("go gopher"), 111))
	fmt.Printf("%x %x %x\n", bytes.ToLower([]byte("ÀB")), bytes.ToUpper([]byte("héllo")), bytes.TrimSpace([]byte("\t a b \n")))
	for _, s := range []string{"48656c6c6f", "4g", "abc", "abz", "ab\x01"} {
		b, err := hex.DecodeString(s)
		fmt.Printf("%x|%v\n", b, err)
	}
	fmt.Println(hex.DecodedLen(7), hex.EncodedLen(5), hex.EncodeToString([]byte("Hello")))
	fmt.Println(adler32.Checksum([]byte("Wikipedia")), crc32.ChecksumIEEE([]byte("123456789")), crc32.IEEE, crc32.Castagnoli, crc32.Size, adler32.Size)
	negz := math.Copysign(0, -1)
	fmt.Println(math.Abs(-2), math.Ceil(1.2), math.Copysign(3, -1), math.Exp(0), math.Exp2(10), math.Float32bits(1), math.Float32frombits(1065353216), math.Float64bits(1), math.Float64frombits(4607182418800017408), math.Floor(-1.5))
	fmt.Println(math.Inf(-1), math.IsInf(math.Inf(-1), -1), math.IsNaN(math.NaN()), math.Log(1), math.Log10(1000), math.Log2(8), math.Max(negz, 0), math.Min(negz, 0), math.Max(math.NaN(), math.Inf(1)), math.Mod(7, -3), math.Mod(-7, 3))
	fmt.Println(math.NaN(), math.Float64bits(math.NaN()), math.Pow(2, 10), math.Round(-2.5), math.RoundToEven(2.5), math.Signbit(negz), math.Sqrt(16), math.Trunc(-1.7), math.MinInt64, math.MaxUint32)
	fmt.Println(bits.Add64(math.MaxUint64, 1, 0))
	fmt.Println(bits.Add32(math.MaxUint32, 1, 1))
	fmt.Println(bits.Add(1, 2, 0))
	fmt.Println(bits.LeadingZeros(1), bits.LeadingZeros8(1), bits.LeadingZeros16(1), bits.LeadingZeros32(1), bits.LeadingZeros64(0))
	fmt.Println(bits.Len(8), bits.Len8(255), bits.Len16(256), bits.Len32(0), bits.Len64(math.MaxUint64))
	fmt.Println(bits.Mul64(math.MaxUint64, 2))
	fmt.Println(bits.Mul32(math.MaxUint32, math.MaxUint32))
	fmt.Println(bits.Mul(3, 4))
	fmt.Println(bits.OnesCount(255), bits.OnesCount8(7), bits.OnesCount16(65535), bits.OnesCount32(math.MaxUint32), bits.OnesCount64(math.MaxUint64))
	fmt.Println(bits.ReverseBytes(1), bits.ReverseBytes16(4660), bits.ReverseBytes32(305419896), bits.ReverseBytes64(1))
	fmt.Println(bits.RotateLeft(1, -1), bits.RotateLeft8(1, 9), bits.RotateLeft16(1, -1), bits.RotateLeft32(1, 31), bits.RotateLeft64(3, 63))
	fmt.Println(bits.Sub64(0, 1, 0))
	fmt.Println(bits.Sub32(5, 3, 1))
	fmt.Println(bits.Sub(0, 0, 1))
	fmt.Println(bits.TrailingZeros(8), bits.TrailingZeros8(0), bits.TrailingZeros16(0), bits.TrailingZeros32(16), bits.TrailingZeros64(0), bits.UintSize)
	fmt.Println(regexp.MatchString("a+b", "xaab"))
	fmt.Println(regexp.MatchString("(", "x"))
	fmt.Println(regexp.Match(`^\d+$`, []byte("123")))
	for _, e := range []string{"a**", ")", "[a", `\8`, "x{1001}"} {
		_, err := regexp.Compile(e)
		fmt.Println(err)
	}
	re := regexp.MustCompile(`(\w+)@(\w+)`)
	fmt.Println(re.MatchString("x a@b y"), re.FindString("x a@b y"), re.FindStringSubmatch("x a@b y"), len(re.FindStringSubmatch("none")), re.NumSubexp(), re.String())
	fl := []float64{3, math.NaN(), -1, 2.5}
	sort.Float64s(fl)
	i := []int{5, -2, 9}
	sort.Ints(i)
	s := []string{"b", "B", "a"}
	sort.Strings(s)
	fmt.Println(fl, sort.Float64sAreSorted(fl), i, sort.IntsAreSorted([]int{1, 3, 2}), sort.SearchFloat64s([]float64{1, 2, 3}, 2.5), sort.SearchInts([]int{1, 3, 5}, 3), sort.SearchStrings([]string{"a", "c"}, "b"), s, sort.StringsAreSorted([]string{"a", "b"}))
	b, err := base64.StdEncoding.DecodeString("aGVsbG8=")
	fmt.Println(base64.StdEncoding.EncodeToString([]byte("hello")), string(b), err, base64.StdEncoding.EncodedLen(5), base64.StdEncoding.DecodedLen(8))
	_, err = base64.StdEncoding.DecodeString("aGVsbG8")
	fmt.Println(err)
	rn, rerr := io.ReadAtLeast(strings.NewReader("a"), make([]byte, 4), 2)
	fmt.Println(rn, rerr)
	rn, rerr = io.ReadAtLeast(strings.NewReader("abcdef"), make([]byte, 4), 5)
	fmt.Println(rn, rerr)
	fmt.Println(strings.Compare("a", "b"), strings.Contains("seafood", "foo"), strings.ContainsAny("failure", "ui"), strings.ContainsAny("", ""), strings.ContainsRune("aardvark", 97), strings.ContainsRune("a\xff", 65533))
	fmt.Println(strings.Count("cheese", "e"), strings.Count("five", ""))
	fmt.Println(strings.Cut("k=v=w", "="))
	fmt.Println(strings.Cut("abc", "x"))
	fmt.Println(strings.Fields("  foo bar\u00a0baz\u2003 "), strings.HasPrefix("golang", "go"), strings.HasSuffix("golang", "ng"), strings.Index("chicken", "ken"), strings.Index("x", ""))
	fmt.Println(strings.IndexAny("golang", "ny"), strings.IndexAny("a\xffb", "\ufffd"), strings.IndexByte("golang", 108), strings.IndexRune("chicken", 107), strings.IndexRune("a\xc3\xa9", 233), strings.IndexRune("abc", 1114112))
	fmt.Println(strings.LastIndex("go gopher", "go"), strings.LastIndex("abc", ""), strings.LastIndexByte("go gopher", 111))
	fmt.Println(strings.Replace("oink oink oink", "k", "ky", 2), "|", strings.Replace("oink oink oink", "oink", "moo", -1), "|", strings.Replace("a\u00e9", "", "-", -1), "|", strings.Replace("abc", "", "-", 2), "|", strings.ReplaceAll("oink oink", "o", "0"))
	fmt.Println(strings.Split("a,b,,c", ","), strings.Split("h\u00e9llo", ""), strings.SplitAfter("a,b,c", ","), strings.SplitAfterN("a,b,c", ",", 2), strings.SplitN("a,b,c,d", ",", 2), len(strings.SplitN("a,b", ",", 0)), strings.SplitN("abc", "", 2))
	fmt.Println(strings.ToTitle("\u01c6x"), strings.Trim("\u00a1\u00a1Hello, Gophers!!!", "!\u00a1"), strings.TrimLeft("xxhixx", "x"), strings.TrimRight("xxhixx", "x"), strings.TrimPrefix("prefix-body", "prefix-"), strings.TrimSuffix("a.go", ".go"))
	fmt.Println(path.Base("/a/b.txt"), path.Base(""), path.Clean("a//b/../c/."), path.Dir("/a/b/"), path.Ext("x.tar.gz"), path.IsAbs("/x"), path.Join("a", "", "b/../c"), "["+path.Join()+"]", filepath.Join("/x", "y/"))
	fmt.Println(path.Split("a/b/c.txt"))
	fmt.Println(math.Acos(1), math.Acosh(1), math.Asin(0), math.Asinh(0), math.Atan(1), math.Atan2(1, 1), math.Atan2(0, -1), math.Atanh(1), math.Cbrt(27), math.Cos(0), math.Cosh(0))
	fmt.Println(math.Dim(5, 3), math.Dim(math.Inf(1), math.Inf(1)), math.Dim(3, 5), math.Erf(0), math.Erfc(0), math.Expm1(1e-10))
	fmt.Println(math.Frexp(8))
	fmt.Println(math.Frexp(math.Inf(1)))
	fmt.Println(math.Hypot(3, 4), math.Hypot(math.Inf(1), math.NaN()), math.Ldexp(0.5, 4), math.Ldexp(1, 2000), math.Log1p(0), math.Logb(8), math.Logb(0))
	fmt.Println(math.Modf(-3.5))
	fmt.Println(math.Modf(math.Inf(1)))
	fmt.Println(math.Nextafter(0, negz), math.Nextafter(negz, 0), math.Cbrt(-8), math.Cbrt(negz))
	fmt.Println(math.Nextafter(1, 2), math.Remainder(5, 3), math.Sin(0), math.Sin(negz), math.Sinh(0), math.Tan(0), math.Tanh(math.Inf(1)))
	fmt.Println(unicode.To(unicode.UpperCase, 97), unicode.To(3, 97), unicode.To(unicode.TitleCase, 454), unicode.MaxASCII, unicode.MaxLatin1)
	fmt.Println(time.Date(2009, 11, 10, 23, 0, 0, 0, time.UTC).Unix(), time.Date(2023, 13, 1, 0, 0, 0, 0, time.UTC).Format(time.RFC3339), time.Unix(1500000000, 5).UnixNano(), time.UnixMicro(-1).Unix(), time.UnixMicro(-1).Nanosecond())
	h := md5.New()
	h.Write([]byte("ab"))
	h.Write([]byte("c"))
	fmt.Printf("%x %x %d %d\n", h.Sum(nil), h.Sum([]byte("x")), h.Size(), h.BlockSize())
	h.Reset()
	fmt.Printf("%x\n", h.Sum(nil))
	for _, n := range []func() hash.Hash{sha1.New, sha256.New224, sha256.New, sha512.New384, sha512.New} {
		d := n()
		d.Write([]byte("abc"))
		fmt.Printf("%x %d %d\n", d.Sum(nil), d.Size(), d.BlockSize())
	}
	fmt.Println(strconv.ParseInt("-9223372036854775808", 10, 64))
	fmt.Println(strconv.ParseUint("18446744073709551615", 10, 64))
	fmt.Println(strconv.FormatUint(math.MaxUint64, 16), strconv.FormatInt(math.MinInt64, 36))
	tm := time.Date(2023, 13, 1, 0, 0, 0, 0, time.UTC)
	zn, zo := tm.Zone()
	hh, mm, ss := tm.Clock()
	fmt.Println(tm.Year(), tm.YearDay(), tm.Month(), tm.Weekday(), hh, mm, ss, zn, zo, tm.Unix(), tm.UnixMilli(), tm.IsZero(), tm.Format(time.RFC3339))
	fmt.Println(tm.AddDate(0, 1, 25).Format(time.RFC3339), tm.Add(90*time.Minute).Format(time.RFC3339), tm.Before(tm.Add(90*time.Minute)))
	fmt.Printf("%x %x\n", utf8.AppendRune([]byte("a"), 233), utf8.AppendRune(nil, 55296))
	fmt.Println(utf8.DecodeLastRune([]byte("a\xc3\xa9")))
	fmt.Println(utf8.DecodeRune([]byte("\xc3")))
	fmt.Println(utf8.FullRune([]byte("\xe2\x82")), utf8.FullRune([]byte("\xe2\x28")), utf8.FullRuneInString("\xed\xa0"), utf8.FullRuneInString("\xf0\x90\x80"), utf8.FullRuneInString(""), utf8.RuneCount([]byte("h\xc3\xa9llo\xff")), utf8.RuneStart(0xA9), utf8.Valid([]byte("a\xc3\xa9")))
	fmt.Println(strconv.CanBackquote("a`b"), strconv.FormatFloat(3.14159, 'f', 2, 64), strconv.FormatFloat(2.5, 'f', 0, 64), strconv.FormatFloat(1e21, 'g', -1, 64), strconv.FormatFloat(0.000001234, 'e', 3, 64), strconv.FormatFloat(0.1, 'g', -1, 32))
	fmt.Println(strconv.Quote("h\xc3\xa9\n\x01\xff"), strconv.QuoteToASCII("h\xc3\xa9"), strconv.QuoteRune(9731))
	bb, ba, bf := bytes.Cut([]byte("k=v"), []byte("="))
	fmt.Printf("%v %v %x, %x, %v %x %d %d\n", bytes.ContainsAny([]byte("failure"), "ui"), bytes.ContainsRune([]byte("a\xc3\xa9"), 233), bb, ba, bf, bytes.Fields([]byte(" a  bc ")), bytes.IndexAny([]byte("golang"), "ny"), bytes.IndexRune([]byte("chicken"), 107))
	fmt.Printf("%x %x %v %x %x %x\n", bytes.Replace([]byte("oink oink"), []byte("k"), []byte("ky"), 1), bytes.ReplaceAll([]byte("aa"), nil, []byte("-")), bytes.Runes([]byte("h\xc3\xa9\xff")), bytes.Split([]byte("a,b,,c"), []byte(",")), bytes.SplitN([]byte("a,b,c"), []byte(","), 2), bytes.ToTitle([]byte("\u01c6x")))
	fmt.Printf("%x %x %x %x %x\n", bytes.Trim([]byte("xxhixx"), "x"), bytes.TrimLeft([]byte("xxhixx"), "x"), bytes.TrimPrefix([]byte("prefix-body"), []byte("prefix-")), bytes.TrimRight([]byte("xxhixx"), "x"), bytes.TrimSuffix([]byte("a.go"), []byte(".go")))
}
