// Command usercheck is the independent peer of our stored user rows: Go's own encoding/json
// and encoding/gob read the rows we write and write the rows we read.
//
//	usercheck read DIR                writes, one per line, what it finds in DIR/howners,
//	                                  DIR/privatekey and DIR/binary
//	usercheck write DIR ID PK SK      writes those three files for the fixed record below,
//	                                  with the key given as standard base64
package main

import (
	"bytes"
	"encoding/base64"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"io"
	"os"
	"path/filepath"
	"strings"
	"time"
)

type baseMan struct {
	Id       string    `json:"id"`
	Contacts []string  `json:"Contacts"`
	Name     string    `json:"name"`
	Father   string    `json:"Father"`
	Factor   int16     `json:"factor"`
	Last     time.Time `json:"last"`
	Meno     string    `json:"meno"`
	Type     uint16    `json:"type"`
	Node     []string  `json:"node"`
}

type SodiumKeyPair struct{ Sk, Pk []byte }

func fail(err error) {
	fmt.Println("error:", err)
	os.Exit(1)
}

func printMan(form string, m baseMan) {
	fmt.Printf("%s id=%s\n", form, m.Id)
	fmt.Printf("%s contacts=%q nil=%v\n", form, m.Contacts, m.Contacts == nil)
	fmt.Printf("%s name=%s father=%s factor=%d meno=%s type=%d\n", form, m.Name, m.Father,
		m.Factor, m.Meno, m.Type)
	fmt.Printf("%s last=%s\n", form, m.Last.UTC().Format(time.RFC3339Nano))
	fmt.Printf("%s node=%v\n", form, m.Node == nil)
}

func printKey(form string, kt string, kp SodiumKeyPair) {
	fmt.Printf("%s keytype=%s pk=%s sk=%s\n", form, kt,
		base64.StdEncoding.EncodeToString(kp.Pk), base64.StdEncoding.EncodeToString(kp.Sk))
}

// A stored byte string: "(" then the bytes.
func row(path string) []byte {
	b, err := os.ReadFile(path)
	if err != nil {
		fail(err)
	}
	if len(b) == 0 || b[0] != '(' {
		fail(fmt.Errorf("%s: no byte string", path))
	}
	return b[1:]
}

func readJSONKey(form string, dec *json.Decoder) {
	var kt string
	if err := dec.Decode(&kt); err != nil {
		fail(err)
	}
	if kt == "null" {
		fmt.Printf("%s keytype=null\n", form)
		return
	}
	var kp SodiumKeyPair
	if err := dec.Decode(&kp); err != nil {
		fail(err)
	}
	printKey(form, kt, kp)
}

func read(dir string) {
	var text string
	if err := json.Unmarshal(row(filepath.Join(dir, "howners")), &text); err != nil {
		fail(err)
	}
	dec := json.NewDecoder(strings.NewReader(text))
	var m baseMan
	if err := dec.Decode(&m); err != nil {
		fail(err)
	}
	printMan("text", m)
	readJSONKey("text", dec)
	if _, err := dec.Token(); err != io.EOF {
		fail(fmt.Errorf("text: more than a record and a key"))
	}

	readJSONKey("private", json.NewDecoder(bytes.NewReader(row(filepath.Join(dir, "privatekey")))))

	bin, err := os.ReadFile(filepath.Join(dir, "binary"))
	if err != nil {
		fail(err)
	}
	gd := gob.NewDecoder(bytes.NewReader(bin))
	var bm baseMan
	if err := gd.Decode(&bm); err != nil {
		fail(err)
	}
	printMan("binary", bm)
	var kt string
	if err := gd.Decode(&kt); err != nil {
		fail(err)
	}
	if kt == "null" {
		fmt.Println("binary keytype=null")
		return
	}
	var kp SodiumKeyPair
	if err := gd.Decode(&kp); err != nil {
		fail(err)
	}
	printKey("binary", kt, kp)
}

func write(dir, id, pk64, sk64 string) {
	pk, err := base64.StdEncoding.DecodeString(pk64)
	if err != nil {
		fail(err)
	}
	sk, err := base64.StdEncoding.DecodeString(sk64)
	if err != nil {
		fail(err)
	}
	m := baseMan{Id: id, Contacts: []string{"a@b.c", "<x>"}, Name: "a<b>&c", Father: "f",
		Factor: -2, Last: time.Unix(1700000000, 120000000).UTC(), Meno: "m\n\"q\"", Type: 3}
	var text bytes.Buffer
	enc := json.NewEncoder(&text)
	for _, v := range []interface{}{m, "sodium", SodiumKeyPair{nil, pk}} {
		if err := enc.Encode(v); err != nil {
			fail(err)
		}
	}
	lit, err := json.Marshal(text.String())
	if err != nil {
		fail(err)
	}
	var priv bytes.Buffer
	penc := json.NewEncoder(&priv)
	for _, v := range []interface{}{"sodium", SodiumKeyPair{sk, pk}} {
		if err := penc.Encode(v); err != nil {
			fail(err)
		}
	}
	var bin bytes.Buffer
	genc := gob.NewEncoder(&bin)
	for _, v := range []interface{}{m, "sodium", SodiumKeyPair{nil, pk}} {
		if err := genc.Encode(v); err != nil {
			fail(err)
		}
	}
	files := map[string][]byte{
		"howners":    append([]byte("("), lit...),
		"privatekey": append([]byte("("), priv.Bytes()...),
		"binary":     bin.Bytes(),
	}
	for name, b := range files {
		if err := os.WriteFile(filepath.Join(dir, name), b, 0600); err != nil {
			fail(err)
		}
	}
	fmt.Println("ok")
}

func main() {
	switch {
	case len(os.Args) == 3 && os.Args[1] == "read":
		read(os.Args[2])
	case len(os.Args) == 6 && os.Args[1] == "write":
		write(os.Args[2], os.Args[3], os.Args[4], os.Args[5])
	default:
		fail(fmt.Errorf("usage: usercheck read DIR | write DIR ID PK SK"))
	}
}
