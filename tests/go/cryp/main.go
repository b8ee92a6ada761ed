// Command crypcheck decodes, with Go's own encoding/gob, what our key and certificate code
// writes, and prints the fields it finds, one per line, for the test to compare.
//
//	crypcheck signer   standard input: a signer record (base64)
//	crypcheck keytext  standard input: a key's text form (base64url with padding)
package main

import (
	"bytes"
	"crypto/rsa"
	"encoding/base64"
	"encoding/gob"
	"fmt"
	"io"
	"os"
	"strings"
)

type BaseSignInfoV1 struct {
	Signature  []byte
	SignerID   string
	SignerInfo []byte
	KeyType    string
	Version    uint8
}

type BaseSignInfo struct{ BaseSignInfoV1 }

type SignInfo struct {
	BaseSignInfo
	Data string
}

type SodiumKeyPair struct{ Sk, Pk []byte }

type RsaKeyPair struct {
	Priv *rsa.PrivateKey
	Pub  *rsa.PublicKey
}

func fail(err error) {
	fmt.Println("error:", err)
	os.Exit(1)
}

func main() {
	in, err := io.ReadAll(os.Stdin)
	if err != nil {
		fail(err)
	}
	text := strings.TrimSpace(string(in))
	switch os.Args[1] {
	case "signer":
		raw, err := base64.StdEncoding.DecodeString(text)
		if err != nil {
			fail(err)
		}
		var si SignInfo
		if err := gob.NewDecoder(bytes.NewReader(raw)).Decode(&si); err != nil {
			fail(err)
		}
		fmt.Printf("Signature=%x\nSignerID=%s\nSignerInfo=%x\nKeyType=%s\nVersion=%d\nData=%s\n",
			si.Signature, si.SignerID, si.SignerInfo, si.KeyType, si.Version, si.Data)
	case "keytext":
		raw, err := base64.URLEncoding.DecodeString(text)
		if err != nil {
			fail(err)
		}
		dec := gob.NewDecoder(bytes.NewReader(raw))
		var name string
		if err := dec.Decode(&name); err != nil {
			fail(err)
		}
		fmt.Printf("type=%s\n", name)
		switch name {
		case "sodium":
			var kp SodiumKeyPair
			if err := dec.Decode(&kp); err != nil {
				fail(err)
			}
			fmt.Printf("Sk=%x\nPk=%x\n", kp.Sk, kp.Pk)
		case "rsa2048":
			var kp RsaKeyPair
			if err := dec.Decode(&kp); err != nil {
				fail(err)
			}
			if kp.Pub != nil {
				fmt.Printf("Pub.N=%s\nPub.E=%d\n", kp.Pub.N, kp.Pub.E)
			}
			if kp.Priv != nil {
				if err := kp.Priv.Validate(); err != nil {
					fail(err)
				}
				fmt.Printf("Priv.N=%s\nPriv.D=%s\nPriv.P=%s\nPriv.Dp=%s\n", kp.Priv.N, kp.Priv.D,
					kp.Priv.Primes[0], kp.Priv.Precomputed.Dp)
			}
		}
	}
}
