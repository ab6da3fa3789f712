/*
 * Pins down what the template engine renders and which errors it reports, with tables of JSON
 * data, template text and expected result. Check runs each row through Render, which parses the
 * text, executes it on the parsed data and folds a failure of either step into a string, so output
 * and errors are compared the same way. Tests that a row cannot express call Template directly:
 * one parsed template executed several times or from several threads, and data changed by
 * FloatNumbers first. The last test takes its rows from the documentation file instead.
 */
#include "template/template.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace rowferry::tmpl {
namespace {

// One row of a table. The pointers own nothing, so text built at run time must live until Check
// returns. Rows that expect output leave `fails` out.
struct Case {
    const char* data;  // JSON
    const char* text;  // template
    const char* want;  // output, or the error when `fails`
    bool fails = false;
};

// Runs both stages and marks a failure with the stage it came from. Check relies on these prefixes
// to tell an error from rendered text.
std::string Render(const Case& c) {
    auto t = Template::Parse("t", c.text);
    if (!t) return "PARSE: " + t.error().message;
    auto out = t->Execute(Json::parse(c.data));
    if (!out) return "EXEC: " + out.error().message;
    return *out;
}

void Check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        std::string got = Render(c);
        if (c.fails) {
            // An expected error is matched as a fragment, so a row may leave out the position and
            // the name of the template. The prefix test below then makes sure that the engine
            // really failed, and did not just render text that contains the fragment. Either stage
            // is accepted.
            EXPECT_NE(got.find(c.want), std::string::npos) << c.text << "\n got: " << got;
            EXPECT_TRUE(got.rfind("PARSE: ", 0) == 0 || got.rfind("EXEC: ", 0) == 0) << c.text;
        } else {
            EXPECT_EQ(got, c.want) << c.text;
        }
    }
}

// The values differ in kind on purpose: Time is a whole number and prints all its digits, t4 has a
// decimal point and prints as 1e+06, and t5 is present but null.
constexpr const char* kMsg =
    R"({"ModelID":"m1","NodeID":"n1","Uid":"u1","Time":1700000000123,)"
    R"("Fields":{"t1":21.5,"t2":"on","t3":true,"t4":1000000.0,"t5":null},"InputMap":{}})";
// The quote inside the second Value shows the escaping: &#34; when printed by itself, and a
// backslash before &#34; when it went through toJson first.
constexpr const char* kList = R"([{"TagId":"t1","Uid":"u1","Time":170000000012,"Value":21.5},)"
                              R"({"TagId":"t2","Uid":"u1","Time":170000000013,"Value":"a\"b"}])";

TEST(Template, TextActionsAndFields) {
    Check({
        {"{}", "plain text", "plain text"},
        {kMsg, "{{.Uid}}/{{ .ModelID }}/{{.NodeID}}", "u1/m1/n1"},
        {kMsg, "{{.Fields.t1}} {{.Fields.t2}} {{.Fields.t3}} {{.Fields.t4}}", "21.5 on true 1e+06"},
        {kMsg, "{{.Time}}", "1700000000123"},
        {kMsg, "{{.Fields.missing}}|{{.Fields.t5}}|{{.Nope.deeper}}",
         "<no value>|<no value>|<no value>"},
        {kMsg, "{{.InputMap}} {{.Fields}}",
         "map[] map[t1:21.5 t2:on t3:true t4:1e+06 t5:&lt;nil&gt;]"},
        {kList, "{{range .}}{{.TagId}}={{.Value}};{{end}}", "t1=21.5;t2=a&#34;b;"},
        {R"({"A":[1,"x",[2,3],{"k":"v"}]})", "{{.A}}", "[1 x [2 3] map[k:v]]"},
        {R"({"F":[0.1,3.0,1e21,1e-7,123456.0,1234567.0,-2.5]})", "{{.F}}",
         "[0.1 3 1e+21 1e-07 123456 1.234567e+06 -2.5]"},
        {"{}", "{{.}}", "map[]"},
        {R"("<a href='x'>&</a>")", "<b>{{.}}</b>",
         "<b>&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt;</b>"},
        {R"({"q":"say \"hi\""})", "{{.q}}", "say &#34;hi&#34;"},
        {R"({"K":"v"})", "{{/* a comment */}}{{.K}}", "v"},
        {"{}", "a  {{- /* trimmed */ -}}  b", "ab"},
        {R"({"K":"v"})", "a \n {{- .K -}} \n b", "avb"},
        {"{}", "{{- 3 }} {{ 4 -}} ", "3 4"},
        {"{}", "{{1}} {{-2}} {{3.0}} {{1e3}} {{0x1F}} {{'a'}} {{true}} {{\"s\"}} {{`raw`}}",
         "1 -2 3 1000 31 97 true s raw"},
    });
}

// A piped value becomes the last argument of the next command, so "abc" | upper | printf "%s!"
// calls printf with "%s!" and "ABC". Inside a block `=` changes the outer variable, which is why
// $v ends as 2, and `$` still means the whole data where `.` has been rebound. print puts a space
// between two operands only if neither is a string: 1 2 gives "1 2", but 3 "x" gives "3x".
TEST(Template, PipelinesAndVariables) {
    Check({
        {R"({"A":"abc"})", "{{.A | upper | printf \"%s!\"}}", "ABC!"},
        {R"({"A":"abc"})", "{{ $x := .A }}{{ $x }}{{ $x = \"new\" }}-{{ $x }}", "abc-new"},
        {R"({"A":"abc"})", "{{ with .A }}{{ $.A }}{{ . }}{{ end }}", "abcabc"},
        {"{}", "{{ (print 1 2) }} {{ print (add 1 2) \"x\" }}", "1 2 3x"},
        {"{}", "{{ $v := 1 }}{{ if true }}{{ $v = 2 }}{{ $w := 3 }}{{ end }}{{ $v }}", "2"},
        {R"({"L":[1,2]})", "{{ len .L | printf \"%d items\" }}", "2 items"},
    });
}

// Empty strings, zero, empty lists and maps, false, null and missing fields all count as false.
// and/or return one of their arguments, not a boolean: with A=1 and B=0, `and .A .B` gives 0 and
// `or .B .A` gives 1, and when no argument decides, the last one is returned. Arguments after the
// deciding one must stay unevaluated, or the `fail` call would end the execution.
TEST(Template, Conditionals) {
    Check({
        {R"({"A":2})", "{{if eq .A 1}}one{{else if eq .A 2}}two{{else}}other{{end}}", "two"},
        {R"({"A":5})", "{{if eq .A 1}}one{{else if eq .A 2}}two{{else}}other{{end}}", "other"},
        {R"({"A":"","B":0,"C":[],"D":{},"E":false,"F":null})",
         "{{if .A}}a{{end}}{{if .B}}b{{end}}{{if .C}}c{{end}}{{if .D}}d{{end}}{{if .E}}e{{end}}"
         "{{if .F}}f{{end}}{{if .G}}g{{end}}{{if not .A}}none{{end}}",
         "none"},
        {R"({"A":{"B":"x"}})", "{{with .A}}{{.B}}{{else}}empty{{end}}", "x"},
        {R"({})", "{{with .A}}{{.B}}{{else with .C}}c{{else}}empty{{end}}", "empty"},
        {R"({"A":1,"B":0})", "{{and .A .B}} {{or .B .A}} {{and .A \"x\"}} {{or .B \"\"}}",
         "0 1 x "},
        {R"({})", "{{ if and false (fail \"not evaluated\") }}x{{ else }}short{{ end }}", "short"},
    });
}

// Maps are walked in key order, whatever the order in the data, so the output is stable. An
// integer n yields 0 to n-1. In the list 1 to 5, 2 is skipped by continue and 4 ends the loop
// before it prints, which leaves "13". Assigning to $n keeps its value from one turn to the next,
// so it can count.
TEST(Template, Range) {
    Check({
        {R"({"L":["a","b"]})", "{{range $i, $v := .L}}{{$i}}:{{$v}} {{end}}", "0:a 1:b "},
        {R"({"M":{"b":2,"a":1,"c":3}})", "{{range $k, $v := .M}}{{$k}}={{$v}},{{end}}",
         "a=1,b=2,c=3,"},
        {R"({"M":{"b":2,"a":1}})", "{{range .M}}{{.}}{{end}}", "12"},
        {R"({"L":[]})", "{{range .L}}x{{else}}empty{{end}}", "empty"},
        {R"({})", "{{range .Missing}}x{{else}}none{{end}}", "none"},
        {R"({"L":[1,2,3,4,5]})",
         "{{range .L}}{{if eq . 2}}{{continue}}{{end}}{{if eq . 4}}{{break}}{{end}}{{.}}{{end}}",
         "13"},
        {"{}", "{{range $i := 3}}{{$i}}{{end}}", "012"},
        {R"({"L":["x","y"]})", "{{ $n := 0 }}{{range .L}}{{ $n = add1 $n }}{{end}}{{ $n }}", "2"},
    });
}

// A template called without an argument gets nil as its dot and prints <no value>. A block may
// replace a definition with an empty body, but a second body that is not empty is an error. The
// recursive case passes 3, 2, 1 and 0 down, and each level prints its value before it calls the
// next.
TEST(Template, DefineTemplateAndBlock) {
    Check({
        {R"({"A":2})", R"({{define "x"}}<{{.}}>{{end}}{{template "x" .A}}{{template "x"}})",
         "<2><<no value>>"},
        {R"({"A":"v"})", R"({{block "b" .}}[{{.A}}]{{end}})", "[v]"},
        {R"({"A":"v"})", R"({{define "b"}}{{end}}{{block "b" .}}[{{.A}}]{{end}})", "[v]"},
        {R"({"A":"v"})", R"({{define "b"}}x{{end}}{{block "b" .}}[{{.A}}]{{end}})",
         "template: t:1:25: multiple definition of template \"b\"", true},
        {R"({"N":3})",
         R"({{define "down"}}{{.}}{{if gt . 0}}{{template "down" (sub . 1)}}{{end}}{{end}}{{template "down" .N}})",
         "3210"},
    });
}

// Strings are indexed and measured in bytes: index 0 of "hello" is 104, and "héllo" has length 6
// because é takes two bytes in UTF-8. slice leaves out its end index. A printf verb that does not
// fit its argument, a missing or extra argument and an oversized width are reported inside the
// output and do not fail the execution. eq with several arguments is true if the first equals any
// of the others. The result of html is not escaped a second time, whereas that of js is escaped
// like other output.
TEST(Template, GoBuiltins) {
    Check({
        {R"({"L":[10,20,30],"M":{"k":"v"},"S":"hello"})",
         "{{index .L 1}} {{index .M \"k\"}} {{index .M \"no\"}} {{index .S 0}}",
         "20 v <no value> 104"},
        {R"({"L":[[1,2],[3,4]]})", "{{index .L 1 0}}", "3"},
        {R"({"L":[1,2,3,4],"S":"hello"})",
         "{{slice .L 1 3}} {{slice .S 1}} {{slice .S 1 3}} {{slice .L}}",
         "[2 3] ello el [1 2 3 4]"},
        {R"({"L":[1,2],"M":{"a":1},"S":"héllo"})", "{{len .L}} {{len .M}} {{len .S}}", "2 1 6"},
        {"{}", "{{print 1 2 \"a\" \"b\" 3}}|{{println 1 \"a\"}}|", "1 2ab3|1 a\n|"},
        {"{}",
         R"({{printf "%d %5.2f %-4s| %q %v %x %X %o %b %e %g %t %c %U %%" 42 3.14159 "ab" "q" 1.5 255 255 8 5 1234.5678 0.000012 true 65 9731}})",
         "42  3.14 ab  | &#34;q&#34; 1.5 ff FF 10 101 1.234568e+03 1.2e-05 true A U+2603 %"},
        {"{}", R"({{printf "%s|%d|%v" 1 "x"}})", "%!s(int=1)|%!d(string=x)|%!v(MISSING)"},
        {"{}", R"({{printf "%d" 1 2}})", "1%!(EXTRA int=2)"},
        {"{}", R"({{printf "%9999999d|%*d" 1 2000000 2}})", "%!(BADWIDTH)1|%!(BADWIDTH)2"},
        {"{}", R"({{printf "%T %T %T %T" 1 1.5 "s" (list)}})", "int float64 string []interface {}"},
        {"{}", R"({{printf "%05d|%+d|%8.3f|%-8d|" 42 7 3.14159 5}})",
         "00042|+7|   3.142|5       |"},
        {"{}", R"({{html "<a>&'\""}})", "&lt;a&gt;&amp;&#39;&#34;"},
        {"{}", R"({{js "it's <b>\"x\"</b>"}})",
         "it\\&#39;s \\u003Cb\\u003E\\&#34;x\\&#34;\\u003C/b\\u003E"},
        {"{}", R"({{urlquery "a b&c=d/é"}})", "a+b%26c%3Dd%2F%C3%A9"},
        {R"({"A":1,"B":2,"S":"a","T":"b"})",
         "{{eq .A 1}} {{eq .A 2 3 1}} {{ne .A .B}} {{lt .A .B}} {{le .A 1}} {{gt .S .T}} {{ge .T "
         ".S}} "
         "{{eq .A 1.0}} {{eq .Missing nil}}",
         "true true true true true false true true true"},
        {"{}", "{{not 0}} {{not \"x\"}}", "true false"},
    });
}

// The text worked on is the last argument, so these functions can end a pipeline. split returns a
// dict with keys such as _1, whereas splitList returns a list. substr 1 3 takes "el" from "hello",
// since the end is left out, and a negative count makes trunc keep the end of the text. indent
// pads the first line too, and cat skips nil.
TEST(Template, StringFunctions) {
    Check({
        {R"({"S":"Hello World"})", "{{upper .S}} {{lower .S}} {{title \"hello wide-world\"}}",
         "HELLO WORLD hello world Hello Wide-World"},
        {"{}", R"({{trim "  x y  "}}|{{trimPrefix "ab" "abc"}}|{{trimSuffix "bc" "abc"}})",
         "x y|c|a"},
        {"{}", R"({{replace "a" "o" "banana"}} {{"banana" | replace "an" "_"}})", "bonono b__a"},
        {"{}",
         R"({{contains "an" "banana"}} {{hasPrefix "ba" "banana"}} {{hasSuffix "x" "banana"}})",
         "true true false"},
        {"{}",
         R"({{$p := split "," "a,b,c"}}{{$p._1}} {{splitList "," "a,b,c"}} {{join "-" (list 1 "b" 3)}})",
         "b [a b c] 1-b-3"},
        {"{}", R"({{quote "a" 1 "b\"c"}} {{squote "a" "b"}})",
         "&#34;a&#34; &#34;1&#34; &#34;b\\&#34;c&#34; &#39;a&#39; &#39;b&#39;"},
        {"{}",
         R"({{substr 1 3 "hello"}} {{trunc 3 "hello"}} {{trunc -2 "hello"}} {{repeat 3 "ab"}})",
         "el hel lo ababab"},
        {"{}", R"({{indent 2 "a\nb"}}|{{nospace " a b\tc "}}|{{cat "a" 1 nil "b"}})",
         "  a\n  b|abc|a 1 b"},
    });
}

// The integer functions truncate their arguments first: add 21.7 1 is 21 + 1 = 22, and the string
// "5" is converted as well. round takes 2.5 up to 3.
TEST(Template, MathFunctions) {
    Check({
        {"{}", "{{add 1 2 3}} {{add1 41}} {{sub 10 4}} {{mul 2 3 4}} {{div 7 2}} {{mod 7 3}}",
         "6 42 6 24 3 1"},
        {R"({"V":21.7})", "{{add .V 1}} {{max 3 9 2}} {{min 3 9 2}} {{floor .V}} {{ceil .V}}",
         "22 9 2 21 22"},
        {"{}", "{{round 3.14159 2}} {{round 2.5 0}} {{round 2.4 0}} {{add \"5\" 1}}", "3.14 3 2 6"},
        // Integers wrap around as Go's do.
        {"{}", "{{add 9223372036854775807 1}} {{div -9223372036854775808 -1}} {{int 1e300}}",
         "-9223372036854775808 -9223372036854775808 -9223372036854775808"},
    });
}

// Layouts are written as Go's reference time, Mon Jan 2 15:04:05 2006, and 1700000000 is
// 2023-11-14 22:13:20 UTC. The cases that name no zone expect UTC. A date that does not parse
// gives the zero time instead of an error. 90 minutes before midnight of 29 February 2024 is 22:30
// on the 28th. The result of `now` changes with each run, so only the length of its year and a
// lower bound are checked.
TEST(Template, DateFunctions) {
    Check({
        {"{}", R"({{dateInZone "2006-01-02 15:04:05" 1700000000 "UTC"}})", "2023-11-14 22:13:20"},
        {"{}", R"({{dateInZone "2006-01-02T15:04:05Z07:00 MST" 1700000000 "Asia/Shanghai"}})",
         "2023-11-15T06:13:20+08:00 CST"},
        {"{}", R"({{date "Mon Jan _2 3:04PM 2006 .000" 1700000000}})",
         "Tue Nov 14 10:13PM 2023 .000"},
        {"{}", R"({{toDate "2006-01-02 15:04" "2024-02-29 08:30"}})",
         "2024-02-29 08:30:00 +0000 UTC"},
        {"{}", R"({{toDate "2006-01-02" "2024-02-29" | unixEpoch}})", "1709164800"},
        {"{}",
         R"({{toDate "2006-01-02" "2024-02-29" | dateModify "-1.5h" | date "2006-01-02 15:04"}})",
         "2024-02-28 22:30"},
        {"{}", R"({{toDate "2006-01-02" "not a date"}})", "0001-01-01 00:00:00 +0000 UTC"},
        {"{}",
         R"({{(toDate "2006-01-02" "2024-02-29").Year}} {{(toDate "2006-01-02" "2024-02-29").Format "Jan 2"}})",
         "2024 Feb 29"},
        {"{}", R"({{now | date "2006" | len}} {{gt (now | unixEpoch | atoi) 1700000000}})",
         "4 true"},
    });
}

// first of an empty list gives <no value>, not an error. uniq keeps the first of equal elements in
// their order, and compact drops the empty ones: 0, "" and nil. sortAlpha compares elements as
// text, so the number 3 comes before "a".
TEST(Template, ListFunctions) {
    Check({
        {"{}", "{{list 1 \"a\" 2.5}} {{first (list 1 2 3)}} {{last (list 1 2 3)}}",
         "[1 a 2.5] 1 3"},
        {"{}", "{{rest (list 1 2 3)}} {{initial (list 1 2 3)}} {{first (list)}}",
         "[2 3] [1 2] <no value>"},
        {"{}", "{{append (list 1 2) 3}} {{prepend (list 1 2) 0}} {{uniq (list 1 2 1 \"a\" \"a\")}}",
         "[1 2 3] [0 1 2] [1 2 a]"},
        {"{}", "{{has 2 (list 1 2)}} {{has 5 (list 1 2)}} {{without (list 1 2 3 2) 2}}",
         "true false [1 3]"},
        {"{}",
         "{{sortAlpha (list \"b\" \"a\" 3)}} {{compact (list 1 0 \"\" \"x\" nil)}} {{reverse (list "
         "1 2 3)}}",
         "[3 a b] [1 x] [3 2 1]"},
    });
}

// set and unset change the dict itself, as the later prints of $d show; their result goes to $_
// only so that it is not printed. get of an absent key gives an empty string. In merge the earlier
// dict wins, so a stays 1, but nested dicts are joined key by key, which gives n both x and y.
// keys and values follow key order, so the two lists match.
TEST(Template, DictFunctions) {
    Check({
        {"{}", R"({{$d := dict "a" 1 "b" "two"}}{{$d}} {{$d.a}} {{get $d "b"}} [{{get $d "z"}}])",
         "map[a:1 b:two] 1 two []"},
        {"{}",
         R"({{$d := dict "a" 1}}{{$_ := set $d "b" 2}}{{$d}} {{$_ := unset $d "a"}}{{$d}} {{hasKey $d "b"}})",
         "map[a:1 b:2] map[b:2] true"},
        {"{}",
         R"({{$d := dict "b" 2 "a" 1}}{{keys $d}} {{values $d}} {{pick $d "a"}} {{omit $d "a"}})",
         "[a b] [1 2] map[a:1] map[b:2]"},
        {"{}", R"({{merge (dict "a" 1 "n" (dict "x" 1)) (dict "a" 9 "b" 2 "n" (dict "y" 2))}})",
         "map[a:1 b:2 n:map[x:1 y:2]]"},
        {kMsg, R"({{hasKey .Fields "t1"}} {{keys .Fields | join ","}})", "true t1,t2,t3,t4,t5"},
    });
}

TEST(Template, EncodingFunctions) {
    Check({
        {kList, "{{toJson .}}",
         "[{&#34;TagId&#34;:&#34;t1&#34;,&#34;Time&#34;:170000000012,&#34;Uid&#34;:&#34;u1&#34;,&#"
         "34;Value&#34;:21.5},"
         "{&#34;TagId&#34;:&#34;t2&#34;,&#34;Time&#34;:170000000013,&#34;Uid&#34;:&#34;u1&#34;,&#"
         "34;Value&#34;:&#34;a\\&#34;b&#34;}]"},
        {R"({"A":{"x":[1,2],"y":"<&>","z":1e21,"w":1000000.0}})", "{{toJson .A | html}}",
         "{&#34;w&#34;:1000000,&#34;x&#34;:[1,2],&#34;y&#34;:&#34;\\u003c\\u0026\\u003e&#34;,&#34;"
         "z&#34;:1e+21}"},
        {R"({"A":{"x":[1],"e":{}}})", "{{toPrettyJson .A}}",
         "{\n  &#34;e&#34;: {},\n  &#34;x&#34;: [\n    1\n  ]\n}"},
        {"{}", R"({{(fromJson "{\"a\":[1,2000000]}").a}} {{fromJson "bad"}})",
         "[1 2e+06] <no value>"},
        {"{}", R"({{b64enc "hello?"}} {{b64dec "aGVsbG8/"}} {{b64dec "!!"}})",
         "aGVsbG8/ hello? illegal base64 data at input byte 0"},
    });
}

// default and coalesce pass over any empty value, so `default 5 0` gives 5 although 0 was
// supplied. ternary takes its condition last and picks the first value when it is true. int cuts
// 21.5 to 21, and atoi gives 0 for text that is not a number.
TEST(Template, DefaultsLogicAndConversion) {
    Check({
        {R"({"E":"","S":"x"})",
         R"({{default "d" .E}} {{default "d" .S}} {{.Missing | default "m"}} {{default 5 0}})",
         "d x m 5"},
        {"{}",
         R"({{empty ""}} {{empty 0}} {{empty (list)}} {{empty "a"}} {{coalesce "" 0 "c" "d"}})",
         "true true true false c"},
        {"{}", R"({{ternary "y" "n" true}} {{true | ternary "y" "n"}} {{ternary "y" "n" 0}})",
         "y y n"},
        {R"({"V":21.5})",
         R"({{toString .V}} {{toStrings (list 1 "a")}} {{int .V}} {{int64 "42"}} {{float64 "1.5"}} {{atoi "12"}} {{atoi "x"}})",
         "21.5 [1 a] 21 42 1.5 12 0"},
    });
}

// Lines and columns count from 1. An unclosed action is reported where its braces open, an unknown
// function or variable at its name, as in 2:6 for nofunc behind two spaces, and a missing {{end}}
// just past the last character, so column 11 after ten characters.
TEST(Template, ParseErrorsNameTemplateLineAndColumn) {
    Check({
        {"{}", "abc {{ .A", "template: t:1:5: unclosed action", true},
        {"{}", "line1\n  {{ nofunc 1 }}", "template: t:2:6: function \"nofunc\" not defined", true},
        {"{}", "{{ $x }}", "template: t:1:4: undefined variable \"$x\"", true},
        {"{}", "{{if .A}}x", "template: t:1:11: unexpected EOF", true},
        {"{}", "{{end}}", "unexpected {{end}}", true},
        {"{}", "{{else}}", "unexpected {{else}}", true},
        {"{}", "{{break}}", "{{break}} outside {{range}}", true},
        {"{}", "{{/* open", "unclosed comment", true},
        {"{}", "{{ \"abc }}", "unterminated quoted string", true},
        {"{}", "{{ ( .A }}", "unclosed left paren", true},
        {"{}", "{{if}}{{end}}", "missing value for if", true},
        {"{}", "{{ 3x }}", "bad number syntax", true},
        {"{}", "{{ .A | 3 }}", "non executable command in pipeline stage 2", true},
        {"{}", "{{define \"x\"}}a{{end}}{{define \"x\"}}b{{end}}",
         "multiple definition of template", true},
    });
    // Deep nesting is refused, not followed down the stack.
    std::string parens = std::string(100000, '(') + "1" + std::string(100000, ')');
    // The joined string is a temporary that lives until the end of this statement, so the pointer
    // from c_str() stays valid during Check.
    Check({{"{}", ("{{" + parens + "}}").c_str(), "max nesting depth exceeded", true}});
    // None of these blocks is closed, so the depth limit has to stop the parser before it reaches
    // the end of the text, where it would report an unexpected EOF.
    std::string ifs;
    for (int i = 0; i < 100000; ++i) ifs += "{{if 1}}";
    Check({{"{}", ifs.c_str(), "max nesting depth exceeded", true}});
}

// Execution errors also quote the expression that failed. In the first row the position 2:4 is the
// start of `index`, behind one space and the two braces. The template that calls itself shows that
// endless recursion ends in an error and not in a stack overflow.
TEST(Template, ExecutionErrorsNameTemplateLineAndColumn) {
    Check({
        {R"({"L":[1]})", "ab\n {{index .L 5}}",
         "template: t:2:4: executing \"t\" at <index .L 5>: error calling index: index out of "
         "range: 5",
         true},
        {R"({"A":"s"})", "{{.A.B}}",
         "template: t:1:3: executing \"t\" at <.A.B>: can't evaluate field B in type string", true},
        {"{}", R"({{template "none"}})", "template \"none\" not defined", true},
        {"{}", R"({{fail "stop here"}})", "error calling fail: stop here", true},
        {"{}", "{{div 1 0}}", "error calling div: runtime error: integer divide by zero", true},
        {"{}", "{{upper 3}}", "wrong type for value; expected string; got int", true},
        {"{}", "{{len 3}}", "error calling len: len of type int", true},
        {"{}", "{{eq (list 1) 1}}", "non-comparable type []interface {}", true},
        {"{}", "{{lt 1 \"a\"}}", "incompatible types for comparison", true},
        {"{}", "{{eq 1}}", "error calling eq: missing argument for comparison", true},
        {"{}", "{{substr 1}}", "wrong number of args for substr: want 3 got 1", true},
        {"{}", "{{range \"abc\"}}{{end}}", "range can't iterate over abc", true},
        {"{}", "{{nil}}", "nil is not a command", true},
        {"{}", "{{call .F 1}}", "error calling call: call of nil", true},
        {R"({"F":"x"})", "{{call .F}}", "error calling call: non-function of type string", true},
        {"{}", "{{.A 1}}", "A is not a method but has arguments", true},
        {"{}", R"({{define "r"}}{{template "r"}}{{end}}{{template "r"}})",
         "exceeded maximum template depth", true},
    });
}

TEST(Template, DataBuiltFromRecords) {
    // A message as the gateway hands it over, and a list of values in batch mode.
    auto msg = Template::Parse("gw", R"({"uid":"{{.Uid}}","t1":{{.Fields.t1}}})");
    ASSERT_TRUE(msg.ok());
    EXPECT_EQ(*msg->Execute(Json::parse(kMsg)), R"({"uid":"u1","t1":21.5})");
    auto list =
        Template::Parse("gw", R"([{{range $i, $v := .}}{{if $i}},{{end}}"{{$v.TagId}}"{{end}}])");
    // The index is 0, and so false, in the first turn, which puts a comma before every element but
    // the first. The same parsed template then renders both a filled and an empty list.
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(*list->Execute(Json::parse(kList)), R"(["t1","t2"])");
    EXPECT_EQ(*list->Execute(Json::array()), "[]");
    EXPECT_EQ(list->Name(), "gw");
}

// A whole number from JSON is a float64 to every verb and function but prints
// its exact digits, also as a copy in a list or dict the template makes; whole
// numbers the template makes, and the Time of a record, are ints.
TEST(Template, WholeNumbersFromJsonAreExactFloats) {
    // 2^53 + 1: no float64 holds it.
    constexpr const char* kWhole = R"({"n":9007199254740993,"Time":255,"Fields":{"Time":255}})";
    // A record inside a list has an integer Time just like a single message at the top level. A
    // Time below Fields is an ordinary JSON number and stays a float.
    constexpr const char* kBatch = R"([{"Time":255,"Value":7}])";
    // Plain printing and %d give the digits as sent, ending in 993, whereas %.0f goes through a
    // float64 and ends in 992. has does not match the integer 1 with the float 1.0. In the last
    // row prepend copies the list with a 0 in front, so index 1 is the record, and its Time is
    // still an integer in the copy.
    Check({
        {kWhole, R"({{.n}} {{printf "%d %T %.0f %x" .n .n .n 255}})",
         "9007199254740993 9007199254740993 float64 9007199254740992 ff"},
        {kWhole,
         R"({{list .n}} {{toJson (dict "n" .n)}} {{has .n (list .n)}} {{has 1 (list 1.0)}})",
         "[9007199254740993] {&#34;n&#34;:9007199254740993} true false"},
        {kWhole, R"({{$l := list .n 1}}{{printf "%T %T" (index $l 0) (index $l 1)}})",
         "float64 int"},
        {kWhole,
         R"({{$m := merge (dict "a" (dict "x" 1)) (dict "a" (dict "y" .n))}})"
         R"({{printf "%T %T" $m.a.x $m.a.y}} {{$m.a.y}})",
         "int float64 9007199254740993"},
        {kWhole, R"({{printf "%T %x|%T" .Time .Time .Fields.Time}})", "int ff|float64"},
        {kBatch, R"({{range .}}{{printf "%T %x %T" .Time .Time .Value}}{{end}})", "int ff float64"},
        {kBatch, R"({{with index (prepend . 0) 1}}{{printf "%T %T" .Time .Value}}{{end}})",
         "int float64"},
    });
}

TEST(Template, NumbersOfDecodedJsonAreFloats) {
    auto t = Template::Parse("t", "{{.a}} {{.b}}");
    ASSERT_TRUE(t.ok());
    // FloatNumbers turns the whole numbers into floats, so 1000000 prints in exponent form. The
    // next line renders the same data without it; 3 looks the same either way.
    EXPECT_EQ(*t->Execute(FloatNumbers(Json::parse(R"({"a":1000000,"b":3})"))), "1e+06 3");
    EXPECT_EQ(*t->Execute(Json::parse(R"({"a":1000000,"b":3})")), "1000000 3");
}

TEST(Template, ExecutesConcurrently) {
    // All threads share this one parsed template, so Execute must not keep state of a run in it.
    auto t = Template::Parse("t", "{{range .}}{{. | add1}}{{end}}");
    ASSERT_TRUE(t.ok());
    std::vector<std::jthread> threads;
    std::atomic<int> good = 0;
    for (int k = 0; k < 4; ++k) {
        // k is captured by value because the loop changes it while the threads run. For k=2 and
        // i=7 the list [2,7] has to render as "38"; output mixed up between threads would not
        // match and would not be counted.
        threads.emplace_back([&, k] {
            for (int i = 0; i < 200; ++i) {
                auto out = t->Execute(Json::array({k, i}));
                if (out.ok() && *out == std::to_string(k + 1) + std::to_string(i + 1)) ++good;
            }
        });
    }
    // Destroying a jthread joins it, so the count is final when it is read: 4 threads with 200
    // runs each make 800. Without this line the check could run too early, and `good`, declared
    // after the threads, would be destroyed before they are joined.
    threads.clear();
    EXPECT_EQ(good.load(), 800);
}

// Examples of docs/templates.md: blocks fenced by ```example holding "data:",
// "template:" and "output:" lines; a line starting with "|" continues the one
// before it on a new line.
TEST(Template, DocumentationExamples) {
    std::ifstream in(ROWFERRY_TEMPLATE_DOCS);
    ASSERT_TRUE(in.good());
    std::string line;
    int examples = 0;
    std::map<std::string, std::string> block;
    std::string last;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside) {
            // Lines outside an example are skipped. Clearing here, on the opening fence too, keeps
            // the parts of one example from leaking into the next.
            inside = line == "```example";
            block.clear();
            continue;
        }
        if (line == "```") {
            inside = false;
            ++examples;
            // An example without a template or an output ends the test here; data may be left out
            // and defaults to an empty object.
            ASSERT_TRUE(block.count("template") && block.count("output")) << "example " << examples;
            // The case points into the strings held by `block`, which stay unchanged until the
            // next line is read.
            Case c{block.count("data") ? block["data"].c_str() : "{}", block["template"].c_str(),
                   block["output"].c_str()};
            EXPECT_EQ(Render(c), c.want) << "docs example " << examples << ": " << c.text;
            continue;
        }
        if (!line.empty() && line[0] == '|') {
            // The bar is dropped and the rest is added to the part named last, so a continuation
            // line has to follow a part of the same example.
            block[last] += "\n" + line.substr(1);
            continue;
        }
        // The first ": " ends the name, so a value may contain further colons.
        auto colon = line.find(": ");
        auto bare = line.find(':');
        if (colon != std::string::npos) {
            last = line.substr(0, colon);
            block[last] = line.substr(colon + 2);
        } else if (bare != std::string::npos && bare + 1 == line.size()) {
            last = line.substr(0, bare);
            // A name with nothing after its colon starts an empty value. Continuation lines add
            // their newline first, so such a value begins with a line break.
            block[last] = "";
        }
    }
    // A lower bound, so that the test cannot pass by finding no examples, for instance after the
    // fence was renamed.
    EXPECT_GE(examples, 50);
}

}  // namespace
}  // namespace rowferry::tmpl
