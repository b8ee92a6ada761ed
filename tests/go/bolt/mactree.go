// The hash tree of a backup file, recomputed from its change records alone: leaves from the
// update and data records, nodes of fan-out 5 by definition, compared with the node records
// the writer stored (gob [][]byte per position).
package main

import (
	"bytes"
	"crypto/sha256"
	"encoding/gob"
	"encoding/hex"
	"fmt"
	"time"

	bolt "go.etcd.io/bbolt"
)

// The sequence field: 4 to 7 bytes, the top two bits of the first byte give the length - 4.
func seqField(v uint64) []byte {
	n := 4
	switch {
	case v >= 1<<46:
		n = 7
	case v >= 1<<38:
		n = 6
	case v >= 1<<30:
		n = 5
	}
	b := make([]byte, n)
	for i := 0; i < n; i++ {
		b[i] = byte(v >> (8 * uint(n-1-i)))
	}
	b[0] |= byte((n - 4) << 6)
	return b
}

func readField(b []byte) uint64 {
	n := 4 + int(b[0]>>6)
	v := uint64(b[0] & 0x3f)
	for i := 1; i < n; i++ {
		v = v<<8 | uint64(b[i])
	}
	return v
}

func tagged(tag byte, v uint64) []byte { return append([]byte{tag}, seqField(v)...) }

func leaf(b *bolt.Bucket, s uint64) []byte {
	key := b.Get(tagged(0, s))
	if key == nil {
		return make([]byte, 32)
	}
	f := seqField(s)
	dk := append(append(append([]byte{1}, key...), f...), byte(len(f)))
	v := b.Get(dk)
	if v == nil {
		fail("no data record for seq %d", s)
	}
	if len(v) == 0 {
		h := sha256.Sum256(nil)
		return h[:]
	}
	return v[len(v)-32:]
}

func node(b *bolt.Bucket, level int, p, end uint64, memo map[[2]uint64][]byte) []byte {
	if m, ok := memo[[2]uint64{uint64(level), p}]; ok {
		return m
	}
	child := uint64(1)
	for i := 0; i < level; i++ {
		child *= 5
	}
	var cat []byte
	for j := uint64(0); j < 5; j++ {
		if level == 0 {
			if p+j+1 < end {
				cat = append(cat, leaf(b, p+j+1)...)
			}
		} else if p+j*child+1 < end {
			cat = append(cat, node(b, level-1, p+j*child, end, memo)...)
		}
	}
	h := sha256.Sum256(cat)
	memo[[2]uint64{uint64(level), p}] = h[:]
	return h[:]
}

// mactree FILE: prints "ROOT <hex>", "STORED <hex>" and "NODES <checked> BAD <differing>".
func mactree(file string) {
	db, err := bolt.Open(file, 0600, &bolt.Options{Timeout: time.Second, ReadOnly: true})
	if err != nil {
		fail("open: %v", err)
	}
	defer db.Close()
	err = db.View(func(tx *bolt.Tx) error {
		b := tx.Bucket([]byte("sysdb"))
		if b == nil {
			fail("no bucket sysdb")
		}
		c := b.Cursor()
		var end uint64
		for k, _ := c.Seek([]byte{0}); k != nil && k[0] == 0; k, _ = c.Next() {
			end = readField(k[1:]) + 1
		}
		top := 0
		for span := uint64(5); span < end; span *= 5 {
			top++
		}
		memo := map[[2]uint64][]byte{}
		root := node(b, top, 0, end, memo)
		var stored []byte
		checked, bad := 0, 0
		for k, v := c.Seek([]byte{2}); k != nil && k[0] == 2; k, v = c.Next() {
			p := readField(k[1:])
			var macs [][]byte
			if err := gob.NewDecoder(bytes.NewReader(v)).Decode(&macs); err != nil {
				fail("decode node %d: %v", p, err)
			}
			for lv, m := range macs {
				checked++
				if !bytes.Equal(m, node(b, lv, p, end, memo)) {
					bad++
				}
			}
			if p == 0 && len(macs) > top {
				stored = macs[top]
			}
		}
		fmt.Printf("ROOT %s\nSTORED %s\nNODES %d BAD %d\n", hex.EncodeToString(root),
			hex.EncodeToString(stored), checked, bad)
		return nil
	})
	if err != nil {
		fail("view: %v", err)
	}
}
