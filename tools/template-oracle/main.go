// Command template-oracle renders the template corpus with Go's text/template
// and the sprig function library, the engine that record templates were first
// written for, and writes the golden table that rowferry's unit test compares
// its own engine with.
//
// Data are seen the way rowferry's engine sees them: JSON numbers are float64,
// a "Time" member of the data (or of each element of a list) is an integer, and
// every value an action prints is escaped as for HTML text (an action ending in
// html is printed as it is; a missing value prints <no value>).
//
// Usage: template-oracle corpus.txt golden.jsonl
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"fmt"
	"html/template"
	"os"
	"strings"
	ttemplate "text/template"
	"text/template/parse"
	"time"

	"github.com/Masterminds/sprig"
)

// One case of the corpus.
type corpusCase struct {
	line       int
	data       string
	text       string
	deliberate string
}

// One row of the golden table.
type row struct {
	N          int    `json:"n"`
	Line       int    `json:"line"`
	Data       string `json:"data"`
	Template   string `json:"template"`
	Out        string `json:"out,omitempty"`
	Error      string `json:"error,omitempty"`
	Deliberate string `json:"deliberate,omitempty"`
}

type dataRow struct {
	Data string          `json:"data"`
	JSON json.RawMessage `json:"json"`
}

// readCorpus reads the corpus format described in README.md.
func readCorpus(path string) (map[string]string, []string, []corpusCase, error) {
	f, err := os.Open(path)
	if err != nil {
		return nil, nil, nil, err
	}
	defer f.Close()
	data := map[string]string{}
	var order []string
	var cases []corpusCase
	use, deliberate := "", ""
	sc := bufio.NewScanner(f)
	sc.Buffer(make([]byte, 1<<20), 1<<20)
	for n := 1; sc.Scan(); n++ {
		line := sc.Text()
		switch {
		case line == "" || strings.HasPrefix(line, "#"):
		case strings.HasPrefix(line, "@data "):
			parts := strings.SplitN(line, " ", 3)
			if len(parts) != 3 || !json.Valid([]byte(parts[2])) {
				return nil, nil, nil, fmt.Errorf("%s:%d: bad @data", path, n)
			}
			if _, ok := data[parts[1]]; !ok {
				order = append(order, parts[1])
			}
			data[parts[1]] = parts[2]
		case strings.HasPrefix(line, "@use "):
			use = strings.TrimPrefix(line, "@use ")
			if _, ok := data[use]; !ok {
				return nil, nil, nil, fmt.Errorf("%s:%d: unknown data %q", path, n, use)
			}
		case strings.HasPrefix(line, "@deliberate "):
			deliberate = strings.TrimPrefix(line, "@deliberate ")
		case strings.HasPrefix(line, "|"):
			if len(cases) == 0 {
				return nil, nil, nil, fmt.Errorf("%s:%d: continuation without a case", path, n)
			}
			cases[len(cases)-1].text += "\n" + line[1:]
		default:
			if use == "" {
				return nil, nil, nil, fmt.Errorf("%s:%d: case before @use", path, n)
			}
			cases = append(cases, corpusCase{n, use, line, deliberate})
			deliberate = ""
		}
	}
	return data, order, cases, sc.Err()
}

// decode gives the data as rowferry's engine holds them.
func decode(text string) (any, error) {
	var v any
	if err := json.Unmarshal([]byte(text), &v); err != nil {
		return nil, err
	}
	timeAsInt := func(x any) {
		if m, ok := x.(map[string]any); ok {
			if f, ok := m["Time"].(float64); ok {
				m["Time"] = int64(f)
			}
		}
	}
	timeAsInt(v)
	if l, ok := v.([]any); ok {
		for _, e := range l {
			timeAsInt(e)
		}
	}
	return v, nil
}

// escape prints a value as an action does, escaped as for HTML text.
func escape(v any) string {
	if v == nil {
		return "<no value>"
	}
	return template.HTMLEscapeString(fmt.Sprint(v))
}

// escapeActions makes every printing action of the tree end in escape.
func escapeActions(t *parse.Tree, n parse.Node) {
	switch n := n.(type) {
	case *parse.ListNode:
		if n == nil {
			return
		}
		for _, c := range n.Nodes {
			escapeActions(t, c)
		}
	case *parse.ActionNode:
		cmds := n.Pipe.Cmds
		last := cmds[len(cmds)-1].Args[0]
		if id, ok := last.(*parse.IdentifierNode); len(n.Pipe.Decl) > 0 || (ok && id.Ident == "html") {
			return
		}
		id := parse.NewIdentifier("_escape").SetTree(t).SetPos(n.Pos)
		n.Pipe.Cmds = append(cmds, &parse.CommandNode{NodeType: parse.NodeCommand, Pos: n.Pos,
			Args: []parse.Node{id}})
	case *parse.IfNode:
		escapeActions(t, n.List)
		escapeActions(t, n.ElseList)
	case *parse.RangeNode:
		escapeActions(t, n.List)
		escapeActions(t, n.ElseList)
	case *parse.WithNode:
		escapeActions(t, n.List)
		escapeActions(t, n.ElseList)
	}
}

func render(text string, data any) (out string, err error) {
	defer func() {
		if r := recover(); r != nil {
			err = fmt.Errorf("panic: %v", r)
		}
	}()
	funcs := sprig.TxtFuncMap()
	funcs["_escape"] = escape
	t, err := ttemplate.New("gw").Funcs(funcs).Parse(text)
	if err != nil {
		return "", err
	}
	for _, d := range t.Templates() {
		if d.Tree != nil {
			escapeActions(d.Tree, d.Tree.Root)
		}
	}
	var b bytes.Buffer
	if err := t.Execute(&b, data); err != nil {
		return "", err
	}
	return b.String(), nil
}

func run(corpus, golden string) error {
	time.Local = time.UTC
	data, order, cases, err := readCorpus(corpus)
	if err != nil {
		return err
	}
	var b bytes.Buffer
	enc := json.NewEncoder(&b)
	enc.SetEscapeHTML(false)
	for _, name := range order {
		if err := enc.Encode(dataRow{name, json.RawMessage(data[name])}); err != nil {
			return err
		}
	}
	for i, c := range cases {
		v, err := decode(data[c.data])
		if err != nil {
			return err
		}
		r := row{N: i + 1, Line: c.line, Data: c.data, Template: c.text, Deliberate: c.deliberate}
		if out, err := render(c.text, v); err != nil {
			r.Error = err.Error()
		} else {
			r.Out = out
		}
		if err := enc.Encode(r); err != nil {
			return err
		}
	}
	return os.WriteFile(golden, b.Bytes(), 0o644)
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: template-oracle corpus.txt golden.jsonl")
		os.Exit(2)
	}
	if err := run(os.Args[1], os.Args[2]); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
