// boltcheck: an independent reader and writer of bucket-store files, built on Go's bbolt.
//
//	boltcheck dump FILE        runs bbolt's consistency check, then prints every bucket and key
//	boltcheck write FILE SEED [ROUNDS]  applies ROUNDS (40) random transactions (splits, 1 MiB values, deletes,
//	                           nested and inline buckets) to FILE, creating it when absent
//	boltcheck new FILE         creates an empty file
//	boltcheck mactree FILE     recomputes the backup hash tree of bucket "sysdb" (mactree.go)
//	boltcheck copytime SRC DST puts every record of bucket "sysdb" of SRC into a new DST in one
//	                           transaction and prints "SECONDS <s> RECORDS <n>" (benchmarks)
//
// Dump lines: "B <path> <sequence>" per bucket and "K <path> <key> <value length> <fnv-1a 64>"
// per key, with names and keys in hex and a path of the bucket names joined by "/".
package main

import (
	"encoding/hex"
	"fmt"
	"hash/fnv"
	"math/rand"
	"os"
	"strconv"
	"strings"
	"time"

	bolt "go.etcd.io/bbolt"
)

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "boltcheck: "+format+"\n", args...)
	os.Exit(1)
}

func sum(v []byte) uint64 {
	h := fnv.New64a()
	h.Write(v)
	return h.Sum64()
}

func dumpBucket(out *strings.Builder, path string, b *bolt.Bucket) error {
	fmt.Fprintf(out, "B %s %d\n", path, b.Sequence())
	return b.ForEach(func(k, v []byte) error {
		if v == nil {
			return dumpBucket(out, path+"/"+hex.EncodeToString(k), b.Bucket(k))
		}
		fmt.Fprintf(out, "K %s %s %d %016x\n", path, hex.EncodeToString(k), len(v), sum(v))
		return nil
	})
}

func dump(file string) {
	db, err := bolt.Open(file, 0600, &bolt.Options{Timeout: time.Second, ReadOnly: true})
	if err != nil {
		fail("open: %v", err)
	}
	defer db.Close()
	var out strings.Builder
	err = db.View(func(tx *bolt.Tx) error {
		bad := 0
		for cerr := range tx.Check() {
			fmt.Fprintf(os.Stderr, "check: %v\n", cerr)
			bad++
		}
		if bad > 0 {
			return fmt.Errorf("%d consistency errors", bad)
		}
		return tx.ForEach(func(name []byte, b *bolt.Bucket) error {
			return dumpBucket(&out, hex.EncodeToString(name), b)
		})
	})
	if err != nil {
		fail("%v", err)
	}
	fmt.Print(out.String())
}

func key(rng *rand.Rand) []byte {
	n := rng.Intn(4000)
	k := fmt.Sprintf("k%06d", n)
	if n%61 == 0 {
		// as long as the longest backup keys
		k += strings.Repeat(string(rune('a'+n%26)), 2063-len(k))
	}
	return []byte(k)
}

func value(rng *rand.Rand) []byte {
	n := rng.Intn(300)
	if rng.Intn(400) == 0 {
		n = 1 << 20
	}
	v := make([]byte, n)
	rng.Read(v)
	return v
}

func write(file string, seed int64, rounds int) {
	db, err := bolt.Open(file, 0600, &bolt.Options{Timeout: time.Second})
	if err != nil {
		fail("open: %v", err)
	}
	rng := rand.New(rand.NewSource(seed))
	for round := 0; round < rounds; round++ {
		err := db.Update(func(tx *bolt.Tx) error {
			sys, err := tx.CreateBucketIfNotExists([]byte("sysdb"))
			if err != nil {
				return err
			}
			nested, err := sys.CreateBucketIfNotExists([]byte("\x00nested"))
			if err != nil {
				return err
			}
			small, err := tx.CreateBucketIfNotExists([]byte("small"))
			if err != nil {
				return err
			}
			for op := 0; op < 150; op++ {
				k := key(rng)
				var err error
				switch r := rng.Intn(10); {
				case r < 3:
					err = sys.Delete(k)
				case r < 4:
					err = nested.Put(k, value(rng))
				case r < 5:
					err = nested.Delete(k)
				default:
					err = sys.Put(k, value(rng))
				}
				if err != nil {
					return err
				}
			}
			if err := small.Put([]byte(fmt.Sprintf("s%d", rng.Intn(5))), []byte("v")); err != nil {
				return err
			}
			if _, err := small.NextSequence(); err != nil {
				return err
			}
			if round%7 == 3 {
				tmp, err := tx.CreateBucketIfNotExists([]byte("temp"))
				if err != nil {
					return err
				}
				for i := 0; i < 500; i++ {
					if err := tmp.Put([]byte(fmt.Sprintf("t%05d", i)), value(rng)); err != nil {
						return err
					}
				}
			}
			if round%7 == 5 {
				return tx.DeleteBucket([]byte("temp"))
			}
			return nil
		})
		if err != nil {
			fail("update: %v", err)
		}
	}
	if err := db.Close(); err != nil {
		fail("close: %v", err)
	}
}

func main() {
	if len(os.Args) < 3 {
		fail("usage: boltcheck dump|write|new FILE [SEED]")
	}
	switch os.Args[1] {
	case "dump":
		dump(os.Args[2])
	case "write":
		if len(os.Args) < 4 {
			fail("write needs a seed")
		}
		seed, err := strconv.ParseInt(os.Args[3], 10, 64)
		if err != nil {
			fail("seed: %v", err)
		}
		rounds := 40
		if len(os.Args) > 4 {
			if rounds, err = strconv.Atoi(os.Args[4]); err != nil {
				fail("rounds: %v", err)
			}
		}
		write(os.Args[2], seed, rounds)
	case "mactree":
		mactree(os.Args[2])
	case "copytime":
		if len(os.Args) < 4 {
			fail("copytime needs a destination")
		}
		copytime(os.Args[2], os.Args[3])
	case "new":
		db, err := bolt.Open(os.Args[2], 0600, &bolt.Options{Timeout: time.Second})
		if err != nil {
			fail("open: %v", err)
		}
		db.Close()
	default:
		fail("unknown command %q", os.Args[1])
	}
}

// copytime times one transaction putting the records that a backup wrote, read beforehand.
func copytime(src, dst string) {
	in, err := bolt.Open(src, 0600, &bolt.Options{Timeout: time.Second, ReadOnly: true})
	if err != nil {
		fail("open: %v", err)
	}
	var keys, vals [][]byte
	err = in.View(func(tx *bolt.Tx) error {
		b := tx.Bucket([]byte("sysdb"))
		if b == nil {
			return fmt.Errorf("no bucket sysdb")
		}
		return b.ForEach(func(k, v []byte) error {
			keys = append(keys, append([]byte(nil), k...))
			vals = append(vals, append([]byte(nil), v...))
			return nil
		})
	})
	in.Close()
	if err != nil {
		fail("read: %v", err)
	}
	out, err := bolt.Open(dst, 0600, &bolt.Options{Timeout: time.Second})
	if err != nil {
		fail("open: %v", err)
	}
	defer out.Close()
	t0 := time.Now()
	err = out.Update(func(tx *bolt.Tx) error {
		b, err := tx.CreateBucketIfNotExists([]byte("sysdb"))
		if err != nil {
			return err
		}
		for i := range keys {
			if err := b.Put(keys[i], vals[i]); err != nil {
				return err
			}
		}
		return nil
	})
	if err != nil {
		fail("write: %v", err)
	}
	fmt.Printf("SECONDS %f RECORDS %d\n", time.Since(t0).Seconds(), len(keys))
}
