// Renders a table of templates through Go's text/template and html/template, for comparison
// with our engine. Input (stdin): a JSON list of {"mode", "name", "tmpl", "data"}; output
// (stdout): a JSON list of {"out", "err"}. Integer JSON numbers become int, others float64;
// an object {"$html": text} (and $js, $jsstr, $url, $css, $attr, $srcset) becomes that
// trusted content type.
package main

import (
	"bytes"
	"encoding/json"
	"errors"
	htmltemplate "html/template"
	"os"
	"strings"
	texttemplate "text/template"
)

type testCase struct {
	Mode string          `json:"mode"`
	Name string          `json:"name"`
	Tmpl string          `json:"tmpl"`
	Data json.RawMessage `json:"data"`
}

type result struct {
	Out string `json:"out"`
	Err string `json:"err"`
}

func convert(v interface{}) interface{} {
	switch x := v.(type) {
	case json.Number:
		if i, err := x.Int64(); err == nil {
			return int(i)
		}
		f, _ := x.Float64()
		return f
	case []interface{}:
		for i := range x {
			x[i] = convert(x[i])
		}
		return x
	case map[string]interface{}:
		if len(x) == 1 {
			for k, e := range x {
				s, ok := e.(string)
				if !ok {
					break
				}
				switch k {
				case "$html":
					return htmltemplate.HTML(s)
				case "$js":
					return htmltemplate.JS(s)
				case "$jsstr":
					return htmltemplate.JSStr(s)
				case "$url":
					return htmltemplate.URL(s)
				case "$css":
					return htmltemplate.CSS(s)
				case "$attr":
					return htmltemplate.HTMLAttr(s)
				case "$srcset":
					return htmltemplate.Srcset(s)
				}
			}
		}
		for k := range x {
			x[k] = convert(x[k])
		}
		return x
	}
	return v
}

func funcs() map[string]interface{} {
	return map[string]interface{}{
		"fail":  func(msg string) (string, error) { return "", errors.New(msg) },
		"Find":  func(s, sub string) int { return strings.Index(s, sub) },
		"add":   func(a, b int) int { return a + b },
		"upper": func(s string) string { return strings.ToUpper(s) },
		"safe":  func(s string) htmltemplate.HTML { return htmltemplate.HTML(s) },
	}
}

func run(c testCase) (res result) {
	defer func() {
		if r := recover(); r != nil {
			res.Err = "panic"
		}
	}()
	var data interface{}
	if len(c.Data) > 0 {
		d := json.NewDecoder(bytes.NewReader(c.Data))
		d.UseNumber()
		if err := d.Decode(&data); err != nil {
			return result{Err: "bad data: " + err.Error()}
		}
		data = convert(data)
	}
	var buf bytes.Buffer
	var err error
	if c.Mode == "html" {
		var t *htmltemplate.Template
		t, err = htmltemplate.New(c.Name).Funcs(funcs()).Parse(c.Tmpl)
		if err == nil {
			err = t.Execute(&buf, data)
		}
	} else {
		var t *texttemplate.Template
		t, err = texttemplate.New(c.Name).Funcs(funcs()).Parse(c.Tmpl)
		if err == nil {
			err = t.Execute(&buf, data)
		}
	}
	res.Out = buf.String()
	if err != nil {
		res.Err = err.Error()
	}
	return res
}

func main() {
	var cases []testCase
	if err := json.NewDecoder(os.Stdin).Decode(&cases); err != nil {
		os.Stderr.WriteString("tmplcheck: " + err.Error() + "\n")
		os.Exit(2)
	}
	out := make([]result, len(cases))
	for i, c := range cases {
		out[i] = run(c)
	}
	enc := json.NewEncoder(os.Stdout)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(out); err != nil {
		os.Exit(2)
	}
}
