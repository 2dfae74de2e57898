#!/usr/bin/python3
"""Records what Python's Jinja2 (default Environment) renders for every case of the corpus.

Run with /usr/bin/python3 (Debian's python3-jinja2); writes corpus.json beside this file, or with
--check compares the recording with what Jinja2 renders now and fails on any difference. The
C++ test renders the same templates and contexts and must give the same text, or fail where
Jinja2 fails.
"""
import json
import os
import sys

import jinja2

HERE = os.path.dirname(os.path.abspath(__file__))

DATA = {
    "users": [
        {"name": "alice", "age": 31, "admin": True, "tags": ["a", "b"]},
        {"name": "Bob", "age": 25, "admin": False, "tags": []},
        {"name": "carol", "age": 31, "admin": False, "tags": ["c"]},
    ],
    "words": ["banana", "Apple", "cherry", "apple"],
    "nums": [3, 1, 2, 5, 4],
    "d": {"b": 2, "a": 1, "C": 3},
    "s": "Hello World",
    "none": None,
    "empty": "",
    "zero": 0,
    "f": 2.5,
    "nested": {"x": {"y": {"z": "deep"}}, "items": "shadowed", "keys": 7},
}

# (name, template, context); context None means DATA.
CASES = [
    # --- output and literals ---
    ("text", "plain text", None),
    ("newline_final_dropped", "a\n", None),
    ("newline_only_one_dropped", "a\n\n", None),
    ("crlf_normalised", "a\r\nb\rc\n", None),
    ("int_literals", "{{ 0x1F }} {{ 0o17 }} {{ 0b101 }} {{ 1_000_000 }} {{ 007 if false else 0 }}", None),
    ("float_literals", "{{ 1.5 }} {{ 1e3 }} {{ 2.5e-3 }} {{ 1_0.5 }} {{ 1E2 }}", None),
    ("float_print", "{{ 1e16 }} {{ 1e15 }} {{ 0.0001 }} {{ 0.00001 }} {{ 1/3 }} {{ 0.1 + 0.2 }} {{ 1e300*1e10 }} {{ -0.0 }} {{ 123456789.123 }}", None),
    ("string_escapes", r"""{{ 'a\nb\tc\\d\'e"' }}|{{ "x\x41\u00e9\101" }}|{{ 'unknown\d' }}""", None),
    ("string_concat_adjacent", "{{ 'a' 'b' \"c\" }}", None),
    ("bool_none_literals", "{{ true }} {{ True }} {{ false }} {{ False }} {{ none }} {{ None }}", None),
    ("list_repr", "{{ [1, 'a', none, true, 1.5, [2], (3,), {'k': 'v'}] }}", None),
    ("tuple_repr", "{{ (1,) }} {{ () }} {{ (1, 2) }} {{ 1, 2 }}", None),
    ("dict_repr", "{{ {'b': 1, 'a': [1]} }} {{ {} }} {{ {1: 'x', (1, 2): 'y'} }}", None),
    ("string_repr_quotes", """{{ ["it's", 'say "hi"', 'both \\' "', 'tab\\t', 'é', '\\x01'] }}""", None),
    ("trailing_commas", "{{ [1, 2,] }} {{ {'a': 1,} }} {{ (1, 2,) }}", None),
    ("undefined_prints_empty", "[{{ missing }}]", None),
    ("none_prints_None", "{{ none }} {{ nested.missing is defined }}", None),
    # --- operators and precedence ---
    ("pow_precedence", "{{ -2**2 }} {{ 2**3**2 }} {{ (-2)**2 }} {{ 2**-1 }}", None),
    ("is_binds_tight", "{{ 1 + 2 is odd }} {{ 1 + 3 is odd }}", None),
    ("neg_filter", "{{ -3|abs }} {{ -(3|abs) }}", None),
    ("concat_precedence", "{{ 'a' ~ 1 ~ none ~ missing ~ true }}", None),
    ("concat_vs_plus", "{{ 1 + 2 ~ 3 }}", None),
    ("concat_plus_error", "{{ 'a' ~ 1 + 2 }}", None),
    ("arith", "{{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 7 % -3 }} {{ 7.5 // 2 }} {{ 4 / 2 }} {{ 7 / 2 }} {{ 2 * 3.0 }}", None),
    ("arith_float_mod", "{{ 7.5 % 2 }} {{ -7.5 % 2 }} {{ 5.0 // -2 }}", None),
    ("string_mul", "{{ 'ab' * 3 }} {{ 3 * 'x' }} {{ [1] * 2 }} {{ 'a' * 0 }}|{{ 'a' * -1 }}", None),
    ("list_add", "{{ [1] + [2] }} {{ (1,) + (2,) }} {{ 'a' + 'b' }}", None),
    ("div_zero", "{{ 1 / 0 }}", None),
    ("floordiv_zero", "{{ 1 // 0 }}", None),
    ("mod_zero", "{{ 1 % 0 }}", None),
    ("add_type_error", "{{ 'a' + 1 }}", None),
    ("add_none_error", "{{ none + 1 }}", None),
    ("undefined_arith_error", "{{ missing + 1 }}", None),
    ("compare", "{{ 1 < 2 }} {{ 2 <= 2 }} {{ 'a' < 'b' }} {{ [1, 2] < [1, 3] }} {{ 1 == 1.0 }} {{ 1 != 'a' }} {{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }}", None),
    ("compare_type_error", "{{ 1 < 'a' }}", None),
    ("in_operator_text", "{% set v = 'a b' %}{{ ' ' in v }}{{ ' ' not in v }}{{ 'x' in v }}{{ 'a b' in v }}{{ '' in v }}{{ '' in '' }}{{ 'é' in 'café' }}{{ 'ab' not in 'abc' }}{{ ('<'|safe) in '<b>' }}{% for w in ['x y', 'xy', ''] %}{{ w if ' ' in w else '-' }}{% endfor %}", None),
    ("in_operator_text_needs_text", "{{ 1 in 'a1' }}", None),
    ("in_operator", "{{ 'a' in 'cat' }} {{ 2 in [1, 2] }} {{ 'b' in d }} {{ 'x' not in d }} {{ not 'b' in d }} {{ 1 in d }}", None),
    ("in_type_error", "{{ 1 in 'abc' }}", None),
    ("logic_values", "{{ 0 or 'x' }} {{ '' and 1 }} {{ 1 and 2 }} {{ none or false }} {{ not none }} {{ not not 3 }}", None),
    ("logic_precedence", "{{ true or false and false }} {{ not true or true }} {{ not 1 == 2 }}", None),
    ("cond_expr", "{{ 'y' if 1 else 'n' }} {{ 'y' if 0 else 'n' }} [{{ 'y' if 0 }}] {{ 'a' if 0 else 'b' if 1 else 'c' }}", None),
    ("unary_plus_minus", "{{ +3 }} {{ - -3 }} {{ -f }} {{ +f }}", None),
    ("neg_string_error", "{{ -'a' }}", None),
    ("bool_arith", "{{ true + true }} {{ true * 3 }} {{ false - 1 }}", None),
    ("int_overflow_big_pow", "{{ 2 ** 10 }} {{ 10 ** 18 }}", None),
    # --- attribute and item lookup ---
    ("getattr_dict", "{{ nested.x.y.z }} {{ nested['x']['y'].z }} {{ users.0.name }} {{ users[1]['name'] }}", None),
    ("dict_method_shadows_key", "{{ nested['items'] }} {{ nested.keys()|list }} {{ nested['keys'] }}", None),
    ("dict_method_call", "{{ d.items()|list }} {{ d.get('a') }} {{ d.get('zz', 9) }} {{ d.get('zz') }} {{ d.keys() }} {{ d.values() }}", None),
    ("dict_items_repr", "{{ d.items() }}", None),
    ("missing_attr_undefined", "[{{ nested.nope }}] [{{ users[10] }}] [{{ s.nope }}] [{{ none.x }}]", None),
    ("missing_attr_of_missing_error", "{{ nested.nope.deeper }}", None),
    ("undefined_attr_error", "{{ missing.attr }}", None),
    ("undefined_item_error", "{{ missing['a'] }}", None),
    ("undefined_call_error", "{{ missing() }}", None),
    ("none_attr_of_attr_error", "{{ none.x.y }}", None),
    ("list_index_negative", "{{ nums[-1] }} {{ nums[-5] }} [{{ nums[-6] }}] {{ s[0] }} {{ s[-1] }}", None),
    ("slicing", "{{ nums[1:3] }} {{ nums[::2] }} {{ nums[::-1] }} {{ s[:5] }} {{ s[6:] }} {{ s[::-1] }} {{ nums[-2:] }} {{ nums[:-3] }} {{ (1,2,3)[1:] }}", None),
    ("string_index_unicode", "{{ 'héllo'[1] }} {{ 'héllo'|length }} {{ 'héllo'[1:3] }} {{ 'héllo'|reverse }}", None),
    ("int_getitem_dot", "{{ users.1.tags }} {{ nums.0 }}", None),
    ("not_callable_error", "{{ nums() }}", None),
    # --- filters ---
    ("f_default", "{{ missing|default('d') }} {{ none|default('d') }} {{ ''|default('d') }} {{ ''|default('d', true) }} {{ 0|d('z', boolean=true) }} {{ missing|d }}|", None),
    ("f_default_chain", "{{ nested.nope|default('x') }} {{ missing|default(none) }}", None),
    ("f_sort", "{{ words|sort }} {{ words|sort(case_sensitive=true) }} {{ words|sort(reverse=true) }} {{ nums|sort }}", None),
    ("f_sort_attribute", "{{ users|sort(attribute='name')|map(attribute='name')|list }} {{ users|sort(attribute='age,name')|length if false else users|sort(attribute='age')|map(attribute='name')|join(',') }}", None),
    ("f_sort_mixed_error", "{{ [1, 'a']|sort }}", None),
    ("f_dictsort", "{{ d|dictsort }} {{ d|dictsort(true) }} {{ d|dictsort(by='value') }} {{ d|dictsort(reverse=true) }}", None),
    ("f_join", "{{ nums|join }} {{ nums|join(', ') }} {{ users|join('|', attribute='name') }} {{ [1, none, 'a']|join('-') }}", None),
    ("f_length", "{{ nums|length }} {{ s|length }} {{ d|count }} {{ missing|length }} {{ ''|length }}", None),
    ("f_length_error", "{{ 5|length }}", None),
    ("f_first_last", "{{ nums|first }} {{ nums|last }} {{ s|first }} {{ s|last }} [{{ []|first }}] {{ d|first }}", None),
    ("f_case", "{{ s|upper }} {{ s|lower }} {{ 'hello wORLD'|capitalize }} {{ 'hello-world foo(bar) [x]y'|title }} {{ \"it's\"|title }}", None),
    # Every ASCII byte around the letters, at lengths around the word size of the ASCII path,
    # and one non-ASCII letter at each end and in the middle of a word.
    ("f_case_ascii_lengths",
     "{% for t in ts %}{{ t|upper }}|{{ t|lower }}|{{ t.upper() }}|{{ t.lower() }}|{{ t.casefold() }}|{{ (t|safe)|upper is escaped }}\n{% endfor %}",
     {"ts": ["".join(chr(32 + (i * 7 + k) % 95) for k in range(n)) for i, n in enumerate(
         [0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 40, 64, 65])]
      + ["@AZ[`az{\x7f", "\x00\x1f", "\u00c9" + "abcdefgh" * 2, "abcdefg\u00e9ijklmnop",
         "abcdefgh\u00e9ijklmnop", "ABCDEFGHIJKLMNOPQRSTUVWXYZ\u03a3", "\u03a3\u03a3AB",
         "x" * 31 + "\u0130", "x" * 40 + "\u00df"]}),
    ("f_trim", "[{{ '  a b  '|trim }}] [{{ 'xxaxx'|trim('x') }}] [{{ '\t\na\n'|trim }}]", None),
    ("f_replace", "{{ s|replace('o', '0') }} {{ s|replace('o', '0', 1) }} {{ 'aaa'|replace('', '-') }} {{ 'a1'|replace(1, 2) }}", None),
    ("f_int", "{{ '42'|int }} {{ '42.7'|int }} {{ 'x'|int }} {{ 'x'|int(7) }} {{ 3.9|int }} {{ -3.9|int }} {{ '0x1A'|int(0, 16) }} {{ '1A'|int(base=16) }} {{ ' 12 '|int }} {{ none|int }} {{ true|int }} {{ '1_000'|int }}", None),
    ("f_float", "{{ '4.5'|float }} {{ 'x'|float }} {{ 'x'|float(1.5) }} {{ 3|float }} {{ '1e3'|float }} {{ ' 2 '|float }} {{ 'inf'|float }}", None),
    # Arguments and subjects of the wrong kind, as Jinja2 takes them.
    ("f_truncate_non_text", "{{ [1, 2]|truncate(3) }} {{ (1, 2)|truncate(3) }} {{ {'a': 1}|truncate(3) }} {{ missing|truncate is defined }}", None),
    ("f_truncate_int_error", "{{ 5|truncate }}", None),
    ("f_truncate_long_list_error", "{{ range(20)|list|truncate(3) }}", None),
    ("f_indent_non_text_error", "{{ 5|indent }}", None),
    ("f_sort_reverse_none_error", "{{ [2, 1]|sort(none) }}", None),
    ("f_trim_chars_not_text_error", "{{ ' a '|trim(1) }}", None),
    ("f_attr_name_not_text_error", "{{ nested|attr(5) }}", None),
    ("f_batch_count_never_reached", "{{ [1, 2, 3]|batch(none)|list }} {{ [1, 2, 3]|batch('a')|list }} {{ [1, 2, 3]|batch(2.0)|list }} {{ '12'|int(0, 'x') }} {{ '0x1A'|int(0, 'x') }}", None),
    ("f_batch_fill_non_int_error", "{{ [1, 2, 3]|batch('a', 0)|list }}", None),
    ("f_round", "{{ 2.5|round }} {{ 3.5|round }} {{ 3|round }} {{ 0.125|round(2) }} {{ 2.675|round(2) }} {{ 2.1|round(0, 'ceil') }} {{ 2.9|round(0, 'floor') }} {{ 1250|round(-2) }} {{ 1234.5|round(-2) }} {{ -2.5|round }} {{ 1.55|round(1) }} {{ 2.345|round(2, 'ceil') }}", None),
    ("f_round_bad_method", "{{ 2.5|round(0, 'up') }}", None),
    ("f_abs", "{{ -5|abs }} {{ (-2.5)|abs }} {{ 3|abs }}", None),
    ("f_abs_error", "{{ 'a'|abs }}", None),
    ("f_list", "{{ 'abc'|list }} {{ d|list }} {{ (1, 2)|list }} {{ missing|list }}", None),
    ("f_map", "{{ users|map(attribute='name')|join(',') }} {{ words|map('upper')|list }} {{ nums|map('string')|join }} {{ users|map(attribute='nope', default='?')|list }} {{ ['1', '2']|map('int')|sum }}", None),
    # One argument list serves every item of map and select; string passes text through.
    ("f_map_shared_args", "{{ [none, 0, '']|map('default', 7, true)|list }}|{{ [1.26, 2.35, 3]|map('round', 1)|list }}|{{ nums|select('divisibleby', num=2)|list }}|{{ nums|reject('sameas', other=3)|list }}|{{ users|selectattr('age', 'sameas', other=31)|map(attribute='name')|join(',') }}|{{ users|rejectattr('age', 'divisibleby', num=5)|map(attribute='name')|join(',') }}|{{ ['ab', 'bb']|map('replace', 'b', 'c', count=1)|list }}", None),
    ("f_map_string_kinds", "{{ ['<a>'|safe, '<b>', 1, none, 2.5]|map('string')|join(',') }}|{{ (['<a>'|safe]|map('string')|first) is escaped }}|{{ (['<a>']|map('string')|first) is escaped }}|{{ []|map('string', 1)|list }}|{% autoescape true %}{{ ['<a>'|safe, '<b>']|map('string')|join(',') }}|{{ ['<b>', 3]|map('string')|join(',') }}{% endautoescape %}", None),
    ("f_map_string_view", "{% set l = ['a', 'b'] %}{% set g = l|map('string') %}{{ g is sameas l }} {{ g is sameas g }} {{ g.append is defined }} {{ g is sequence }} {{ l.append('c') }} {{ g|join }} {{ l }} {% set t = ('x', 'y') %}{{ t|map('string')|join }} {{ (t|map('string')) is sameas t }}", None),
    ("f_map_string_extra_arg", "{{ ['a']|map('string', 1)|list }}", None),
    # Under autoescape the separator is escaped too, and with no safe text anywhere the items
    # join as plain text (escaped when written, counted unescaped).
    ("f_join_autoescape", "{% autoescape true %}[{{ ['x','y']|join('<') }}] [{{ ['<a>'|safe, '<b>', 3]|join('<br>') }}] [{{ ['<a>', 'b']|join('&') }}] [{{ ['<a>', 'b']|join('&'|safe) }}] [{{ (['<a>']|join)|length }}] [{{ (['<a>', 'b']|join('&'|safe))|length }}] [{{ ['<a>'|safe]|join }}] [{{ [{'n': '<x>'|safe}, {'n': '&'}]|join(',', attribute='n') }}] [{{ [1, 2]|join('<'|safe) }}] [{{ ['<'|safe, 1]|join }}]{% endautoescape %}\n[{{ ['x','y']|join('<') }}] [{{ ['<a>'|safe, '<b>', 3]|join('<br>') }}] [{{ (['<a>'|safe]|join) is escaped }}]", None),
    ("f_join_of_map_string", "{{ [1, none, 'a', missing, 2.5, [3]]|map('string')|join(',') }}|{{ none|map('string')|join }}|{{ missing|map('string')|join }}|{{ (1, 2)|map('string')|join('-') }}|{{ d|map('string')|join }}|{{ 'ab'|map('string')|join('-') }}|{{ nums|map('string')|map('string')|join }}|{{ ['a']|map('string')|join }}|{% autoescape true %}{{ ['<', '<'|safe]|map('string')|join('&') }}{% endautoescape %}", None),
    ("f_join_of_map_string_not_iterable", "{{ 5|map('string')|join }}", None),
    ("f_map_select_of_false_values", "{{ none|select|list }}{{ none|selectattr('x')|list }}{{ 0|map('upper')|list }}{{ ''|map('upper')|list }}{{ none|map()|list }}{{ none|rejectattr('x')|list }}{{ 0|reject|list }}{{ missing|map(attribute='x')|list }}{{ []|map('nofilter')|list }}{{ none|select('notest')|list }}", None),
    ("f_select_of_true_non_iterable", "{{ 5|select|list }}", None),
    ("f_join_kinds", "{{ [1, 2.5, none, true, 'x']|join('-') }}|{{ ['only']|join(',') }}|{{ [5]|join(',') }}|{{ ['<b>'|safe]|join }}|{{ (['<b>'|safe]|join) is escaped }}|{{ (['a']|join) is escaped }}|{{ users|join(', ', attribute='name') }}|{{ []|join('x') }}|{{ 'abc'|join('-') }}|{{ d|join(',') }}|{{ ['a', 'b']|join(1) }}|{{ ['a' * 20, 'b']|join }}|{% autoescape true %}{{ ['<a>'|safe]|join(',') }}|{{ ['<a>']|join(',') }}|{{ ['<a>'|safe, '<b>', 3]|join(', ') }}{% endautoescape %}", None),
    ("f_map_nested_attr", "{{ [nested]|map(attribute='x.y.z')|list }}", None),
    ("f_select_reject", "{{ nums|select('odd')|list }} {{ nums|reject('odd')|list }} {{ [0, 1, '', 'a', none]|select|list }} {{ nums|select('gt', 2)|list }} {{ nums|select('divisibleby', 2)|list }} {{ nums|reject('in', [1, 2])|list }}", None),
    ("f_selectattr", "{{ users|selectattr('admin')|map(attribute='name')|list }} {{ users|rejectattr('admin')|map(attribute='name')|list }} {{ users|selectattr('age', 'equalto', 31)|map(attribute='name')|list }} {{ users|selectattr('tags')|length }}", None),
    ("f_unique", "{{ words|unique|list }} {{ words|unique(case_sensitive=true)|list }} {{ [1, 2, 1, 3]|unique|list }} {{ users|unique(attribute='age')|map(attribute='name')|list }}", None),
    ("f_min_max", "{{ nums|min }} {{ nums|max }} {{ words|min }} {{ words|max }} {{ words|max(case_sensitive=true) }} {{ users|max(attribute='age')|attr('name') if false else (users|max(attribute='age')).name }} [{{ []|max }}]", None),
    ("f_sum", "{{ nums|sum }} {{ users|sum(attribute='age') }} {{ nums|sum(start=10) }} {{ [0.5, 1]|sum }}", None),
    ("f_reverse", "{{ nums|reverse|list }} {{ s|reverse }} {{ (1, 2)|reverse|list }}", None),
    ("f_batch_slice", "{{ nums|batch(2)|list }} {{ nums|batch(2, 'x')|list }} {{ nums|slice(2)|list }} {{ nums|slice(3, 0)|list }} {{ [1,2,3,4,5,6,7]|slice(3)|list }}", None),
    ("f_center", "[{{ 'ab'|center(7) }}] [{{ 'abc'|center(6) }}] [{{ 'a'|center(1) }}]", None),
    ("f_indent", "{{ 'a\nb\n\nc'|indent }}|{{ 'a\nb'|indent(2, true) }}|{{ 'a\n\nb'|indent(2, blank=true) }}|{{ 'a\nb'|indent('> ') }}|{{ 'x\n'|indent }}", None),
    ("f_truncate", "{{ 'hello world foo bar'|truncate(9) }}|{{ 'hello world foo bar'|truncate(9, true) }}|{{ 'hello world foo bar'|truncate(11, false, '..', 0) }}|{{ 'short'|truncate(3) }}|{{ 'abcdefghij'|truncate(5, leeway=0) }}", None),
    ("f_wordcount", "{{ 'one two  three'|wordcount }} {{ 'a-b c_d'|wordcount }} {{ ''|wordcount }}", None),
    ("f_urlencode", "{{ 'a b&c/d'|urlencode }} {{ {'a': 'x y', 'b': '&'}|urlencode }} {{ [('k', 'v w')]|urlencode }} {{ 'é'|urlencode }}", None),
    ("f_tojson", "{{ {'b': 1, 'a': '<&>\\''}|tojson }} {{ 'é'|tojson }} {{ [1, 2.5, none, true, 'x']|tojson }} {{ d|tojson }} {{ {'a': [1, {'c': 2}]}|tojson(indent=2) }} {{ []|tojson(2) }} {{ (1, 2)|tojson }} {{ '\U0001F600'|tojson }}", None),
    ("f_tojson_keys", "{{ {2: 'a', 1: 'b'}|tojson }} {{ {true: 1}|tojson }}", None),
    ("f_tojson_undefined_error", "{{ missing|tojson }}", None),
    ("f_escape", "{{ '<a href=\"x\">&\\'</a>'|e }} {{ '<b>'|escape|escape }} {{ '<b>'|safe|e }} {{ '<b>'|forceescape }} {{ ('<' ~ '>')|e }}", None),
    ("f_escape_markup_add", "{{ '<'|e + '<' }} {{ '<' + '<'|e }} {{ ['<'|e] }}", None),
    ("f_string", "{{ 1|string ~ 2 }} {{ none|string }} {{ [1]|string }}", None),
    ("f_format", "{{ '%s-%d'|format('a', 3) }} {{ '%05.1f'|format(3.14159) }} {{ '%(x)s'|format(x=1) }} {{ '%x %o %X %e'|format(255, 8, 255, 12345.678) }} {{ '%-5s|'|format('ab') }} {{ '%5s|'|format('ab') }} {{ '%%'|format() }} {{ '%r'|format('a') }} {{ '%+d'|format(5) }} {{ '%c'|format(65) }}", None),
    ("f_format_one_s", "{{ '\"%s\"'|format([1, 'a']) }}|{{ '%s'|format(none) }}|{{ 'x%sy'|format(('a', 'b')) }}|{{ '%s%%'|format(1) }}|{{ '[%s]'|format(missing) }}|{{ 'a %s'|format('<b>'|safe) }}|{{ ('a %s'|format('<b>'|safe)) is escaped }}|{{ '%s'|format(1.0) }}|{{ '%s'|format(d) }}|{{ '%s.'|format(true) }}|{{ 's%'|format(1) if false }}", None),
    ("f_format_error", "{{ '%d'|format('x') }}", None),
    # A safe text format escapes its arguments (markup stays as it is); width and precision
    # count the escaped text.
    ("percent_markup_escapes_args", "[{{ ('\"%s\"'|safe)|format('<') }}] [{{ ('%s|%s'|safe) % ('<'|safe, '&') }}] [{{ ('%(k)s'|safe) % {'k': '<'} }}] [{{ ('%.2s|%5s|%-4s|'|safe) % ('<a', '>', '\"') }}] [{{ (\"%d %.1f %e %i\"|safe) % (3.7, 2.25, 1.0, true) }}] [{{ ('%s'|safe) % [1, '<'] }}] [{{ ('%r|%r|%5.2s'|safe) % ('<', '<b>'|safe, '<ab') }}] [{{ (('%s'|safe) % '<') is escaped }}] [{{ ('%s'|safe)|format(k='<') if false else 'x' }}] [{{ ('a%%b'|safe) % () }}] [{{ ('%s'|safe) % none }}] [{{ ('%s'|safe) % \"'\" }}]\n{% autoescape true %}[{{ ('\"%s\"'|safe)|format('<') }}] [{{ '\"%s\"'|format('<') }}]{% endautoescape %}", None),
    ("percent_markup_hex_error", "{{ ('%x'|safe) % 255 }}", None),
    ("percent_plain_s", "{{ '%s|%s|%s|%s|%-s|%.1s|%s' % (none, 2.5, true, '<a>'|safe, 'x', 'yz', [1, 'a']) }}|{{ '%s'|format(1e20) }}|{{ 'a%sb%%c%s' % ('\u00e9', 0) }}|{{ 'no args'|format }}|{{ '%(k)s-%(k)s' % {'k': none} }}|{{ '%s' % ((1, 2),) }}|{{ '%s %s' % (1,) if false else 'ok' }}", None),
    ("percent_too_few", "{{ '%s %s' % (1,) }}", None),
    ("percent_too_many", "{{ '%s' % (1, 2) }}", None),
    ("percent_operator", "{{ '%s and %s' % ('a', 'b') }} {{ '%d%%' % 50 }} {{ '%.2f' % 2.345 }} {{ '%s' % [1, 2] }} {{ '%(a)s' % {'a': 1} }}", None),
    ("percent_not_all_converted", "{{ 'x' % 1 }}", None),
    ("f_items", "{{ d|items|list }} {{ missing|items|list }}", None),
    ("f_items_error", "{{ [1]|items|list }}", None),
    ("f_attr", "{{ users[0]|attr('name') }}|{{ s|attr('upper') is defined }}", None),
    ("f_groupby", "{% for g in users|groupby('age') %}{{ g.grouper }}:{{ g.list|map(attribute='name')|join(',') }};{% endfor %}{% for k, v in words|groupby('0') %}{{ k }}={{ v|length }} {% endfor %}", None),
    ("f_filesizeformat", "{{ 1|filesizeformat }} {{ 300|filesizeformat }} {{ 1000|filesizeformat }} {{ 1500000|filesizeformat }} {{ 2048|filesizeformat(true) }}", None),
    ("generator_semantics", "{% if []|select %}always-true{% endif %} {{ [1]|map('string') is sequence }} {{ nums|select('odd')|first }} {{ d.keys()|length }} [{{ d.keys()[0] }}]", None),
    ("generator_len_error", "{{ nums|map('string')|length }}", None),
    ("generator_last_error", "{{ nums|select|last }}", None),
    ("f_chain", "{{ s|lower|replace('world', 'there')|title|center(15)|trim }}", None),
    ("f_unknown_error", "{{ x|nosuchfilter }}", None),
    ("f_unknown_in_if_deferred", "{% if false %}{{ x|nosuchfilter }}{% endif %}ok", None),
    ("f_unknown_in_if_reached", "{% if true %}{{ x|nosuchfilter }}{% endif %}ok", None),
    ("f_unknown_in_for_inside_if", "{% if true %}{% for x in [] %}{{ x|nosuchfilter }}{% endfor %}{% endif %}ok", None),
    ("f_unknown_in_condexpr", "{{ 1 if true else x|nosuchfilter }}", None),
    ("f_unknown_in_unreached_for", "{% for x in [] %}{{ x|nosuchfilter }}{% endfor %}ok", None),
    ("t_unknown_in_if_deferred", "{% if false %}{{ x is nosuchtest }}{% endif %}ok", None),
    ("f_wrong_args", "{{ s|upper(1) }}", None),
    ("f_unknown_kwarg", "{{ s|truncate(bogus=1) }}", None),
    # --- tests ---
    ("tests_types_every_kind", "{% for v in [1, 0, 1.5, true, false, none, 'a', '', nums, d, missing, (1,), nums|map('string')] %}"
     "{{ v is number }}{{ v is integer }}{{ v is boolean }}{{ v is none }}{{ v is defined }}{{ v is undefined }}"
     "{{ v is string }}{{ v is sameas true }}{{ v is sameas false }}{{ v is not sameas false }}|{% endfor %}"
     "{{ missing is sameas false }}{{ missing is defined }}{{ missing.x is undefined if false else 0 }}", None),
    ("tests_types", "{{ 1 is number }} {{ 1.0 is float }} {{ true is number }} {{ true is integer }} {{ 1 is integer }} {{ 'a' is string }} {{ d is mapping }} {{ nums is iterable }} {{ s is iterable }} {{ 1 is iterable }} {{ nums is sequence }} {{ d is sequence }} {{ 1 is sequence }}", None),
    ("tests_defined", "{{ missing is defined }} {{ missing is undefined }} {{ none is none }} {{ none is defined }} {{ s is not none }} {{ nested.nope is defined }}", None),
    ("tests_bool", "{{ true is true }} {{ 1 is true }} {{ false is false }} {{ 0 is false }} {{ true is boolean }} {{ 1 is boolean }}", None),
    ("tests_compare", "{{ 1 is eq 1 }} {{ 1 is equalto 2 }} {{ 1 is == 1 }} {{ 1 is ne 2 }} {{ 1 is lt 2 }} {{ 2 is le 2 }} {{ 3 is gt 2 }} {{ 3 is ge 4 }} {{ 2 is in [1, 2] }} {{ 'a' is in 'cat' }} {{ 1 is lessthan 2 }} {{ 3 is greaterthan 2 }}", None),
    ("tests_numbers", "{{ 3 is odd }} {{ 4 is even }} {{ 9 is divisibleby 3 }} {{ 9 is divisibleby(4) }} {{ 3.0 is odd }}", None),
    ("tests_odd_undefined_error", "{{ missing is odd }}", None),
    ("tests_strings", "{{ 'abc' is lower }} {{ 'ABC' is upper }} {{ 'aBc' is lower }} {{ '1' is lower }} {{ '<'|e is escaped }} {{ '<' is escaped }}", None),
    ("tests_sameas", "{{ none is sameas none }} {{ true is sameas true }} {{ 1 is sameas 1 }} {{ nums is sameas nums }} {{ [] is sameas [] }}", None),
    ("tests_callable", "{{ s.upper is callable }} {{ s is callable }} {{ range is callable }}", None),
    ("tests_filter_test", "{{ 'upper' is filter }} {{ 'nope' is filter }} {{ 'odd' is test }}", None),
    ("tests_not", "{{ 1 is not odd }} {{ not 1 is odd }} {{ missing is not defined }}", None),
    ("tests_in_condexpr", "{{ 'y' if 2 is even else 'n' }} {{ 1 is odd and 2 is even }} {{ 1 is odd or 3 }}", None),
    # --- if ---
    ("if_elif_else", "{% for n in [0, 1, 2, 3] %}{% if n == 0 %}zero{% elif n == 1 %}one{% elif n is even %}even{% else %}other{% endif %} {% endfor %}", None),
    ("if_truthiness", "{% for v in [0, 1, '', 'a', [], [0], {}, none, missing] %}{% if v %}T{% else %}F{% endif %}{% endfor %}", None),
    ("if_nested", "{% if 1 %}{% if 0 %}a{% else %}{% if 1 %}b{% endif %}{% endif %}{% endif %}", None),
    ("if_tuple_condition", "{% if 1, 2 %}yes{% endif %}", None),
    # --- for ---
    ("for_basic", "{% for n in nums %}{{ n }},{% endfor %}", None),
    ("for_else", "{% for n in [] %}x{% else %}empty{% endfor %} {% for n in missing %}x{% else %}undef{% endfor %}", None),
    ("for_loop_vars", "{% for n in 'abc' %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}{{ loop.depth }}{{ loop.depth0 }}|{% endfor %}", None),
    ("for_loop_cycle", "{% for n in nums %}{{ loop.cycle('odd', 'even') }} {% endfor %}", None),
    ("for_loop_prev_next", "{% for n in nums %}{{ loop.previtem|default('^') }}{{ n }}{{ loop.nextitem|default('$') }} {% endfor %}", None),
    ("for_loop_changed", "{% for u in users|sort(attribute='age') %}{% if loop.changed(u.age) %}[{{ u.age }}]{% endif %}{{ u.name }} {% endfor %}", None),
    ("for_unpack", "{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %} {% for a, b in [(1, 2), [3, 4], 'xy'] %}{{ a }}{{ b }}{% endfor %} {% for (a, b), c in [((1, 2), 3)] %}{{ a }}{{ b }}{{ c }}{% endfor %}", None),
    ("for_unpack_error", "{% for a, b in [(1, 2, 3)] %}{% endfor %}", None),
    ("for_unpack_too_few", "{% for a, b in [(1,)] %}{% endfor %}", None),
    ("for_dict_iterates_keys", "{% for k in d %}{{ k }}{% endfor %}", None),
    ("for_inline_if", "{% for n in nums if n is odd %}{{ loop.index }}:{{ n }}/{{ loop.length }} {% else %}none{% endfor %} {% for n in nums if n > 10 %}x{% else %}none{% endfor %}", None),
    ("for_nested_loop_outer", "{% for a in [1, 2] %}{% set outer = loop %}{% for b in 'xy' %}{{ outer.index }}{{ loop.index }}{{ a }}{{ b }} {% endfor %}{% endfor %}", None),
    ("for_over_int_error", "{% for x in 5 %}{% endfor %}", None),
    ("for_over_none_error", "{% for x in none %}{% endfor %}", None),
    ("for_tuple_iter", "{% for x in 1, 2, 3 %}{{ x }}{% endfor %}", None),
    ("for_recursive", "{% for item in tree recursive %}<{{ item.name }}{% if item.children %}:{{ loop(item.children) }}{% endif %}@{{ loop.depth }}>{% endfor %}",
     {"tree": [{"name": "a", "children": [{"name": "b", "children": [{"name": "c"}]}, {"name": "d"}]}, {"name": "e"}]}),
    ("for_loop_var_not_leaking", "{% for x in [1] %}{% endfor %}[{{ x }}] {% set y = 5 %}{% for y in [1, 2] %}{% endfor %}{{ y }}", None),
    ("for_loop_repr", "{% for x in [1, 2] %}{{ loop }}{% endfor %}", None),
    ("for_cycle_no_args_error", "{% for x in [1] %}{{ loop.cycle() }}{% endfor %}", None),
    # --- set and scoping ---
    ("set_basic", "{% set x = 5 %}{% set y = x * 2 %}{{ x }} {{ y }}", None),
    ("set_tuple", "{% set a, b = 1, 2 %}{{ a }}{{ b }} {% set c, d = 'xy' %}{{ c }}{{ d }} {% set t = 1, 2 %}{{ t }}", None),
    ("set_in_loop_scoped", "{% set x = 0 %}{% for i in [1, 2] %}{{ x }}{% set x = i %}{{ x }}{% endfor %}{{ x }}", None),
    ("set_in_loop_no_outer", "{% for i in [1, 2] %}[{{ x }}]{% set x = i %}{% endfor %}[{{ x }}]", None),
    ("set_in_if_leaks", "{% if true %}{% set x = 1 %}{% endif %}{{ x }}", None),
    ("set_block", "{% set x %}a{{ 1 + 1 }}b{% endset %}[{{ x }}] {% set y | upper %}abc{% endset %}{{ y }} {% set z | trim | replace('a', 'b') %}  aa  {% endset %}[{{ z }}]", None),
    ("set_block_scope", "{% set x %}{% set inner = 1 %}{% endset %}[{{ inner }}]", None),
    ("namespace", "{% set ns = namespace(count=0, found=false) %}{% for n in nums %}{% if n > 2 %}{% set ns.count = ns.count + 1 %}{% set ns.found = true %}{% endif %}{% endfor %}{{ ns.count }} {{ ns.found }} {{ ns }}", None),
    ("namespace_from_dict", "{% set ns = namespace({'a': 1}, b=2) %}{{ ns.a }}{{ ns.b }}{{ ns['a'] }}", None),
    ("namespace_assign_error", "{% set x = 1 %}{% set x.y = 2 %}", None),
    ("with_scope", "{% set x = 5 %}{% with a = 1, b = x %}{% set x = 2 %}{{ a }}{{ b }}{{ x }}{% endwith %}{{ x }}", None),
    ("with_values_outer", "{% with a = 1, b = a %}[{{ b }}]{% endwith %}[{{ a }}]", None),
    ("with_empty", "{% with %}{% set q = 1 %}{{ q }}{% endwith %}[{{ q }}]", None),
    ("filter_block", "{% filter upper %}hello {{ s }}{% endfilter %} {% filter replace('a', 'b')|upper %}aaa{% endfilter %} {% filter indent(2, true) %}x\ny{% endfilter %}", None),
    ("filter_block_scope", "{% filter upper %}{% set x = 1 %}{% endfilter %}[{{ x }}]", None),
    # --- macros ---
    ("macro_basic", "{% macro greet(name, greeting='Hello') %}{{ greeting }}, {{ name }}!{% endmacro %}{{ greet('Ann') }} {{ greet('Bob', 'Hi') }} {{ greet(greeting='Yo', name='Cy') }}", None),
    ("macro_many_params", "{% macro m(a, b, c, d, e, f, g, h) %}{% set i = h ~ a %}{{ [a, b, c, d, e, f, g, h, i]|join }}{% for x in [1] %}{{ h }}{{ i }}{% endfor %}{% endmacro %}{{ m(1, 2, 3, 4, 5, 6, 7, 8) }}", None),
    ("macro_default_reads_param", "{% macro m(a, b=a ~ '!', c=b|length) %}{{ a }}|{{ b }}|{{ c }}{% endmacro %}{{ m('x') }} {{ m('x', 'yy') }} {{ m('x', c=5) }} {% set a = 'outer' %}{{ m('z') }}", None),
    ("macro_args_read_the_callers_scope", "{% set x = 5 %}{% macro m(x, y=x) %}<{{ x }},{{ y }}>{% endmacro %}{{ m(x + 1) }}{{ m(m(x)) }}{% for x in [7] %}{{ m(x, x * 2) }}{{ m(m(x)|length) }}{% endfor %}{{ m() }}", None),
    ("macro_duplicate_param", "{% macro m(a, a) %}{{ a }}{% endmacro %}{{ m(1, 2) }}", None),
    ("macro_args_reused_after_call", "{% macro m(x) %}[{{ x }}]{% endmacro %}{% set l = ['a', 'b'] %}{{ m(l) }}{{ m(l[0]) }}{{ l }}{% for i in l %}{{ m(i) }}{{ i }}{% endfor %}{{ l|map('upper')|join }}", None),
    ("loop_scope_reused_each_iteration", "{% set y = 'out' %}{% for x in [1, 2, 3] %}[{{ y }}{{ z }}{% if x == 1 %}{% set y = 'in' %}{% set z = x %}{% endif %}{% set x = x * 10 %}{{ x }}{{ y }}]{% endfor %}{% for k, v in {'a': 1, 'b': 2}.items() %}<{{ w }}{% set w = k %}{% set k = v %}{{ k }}{{ w }}>{% endfor %}{% for a, b in [(1, 2), (3, 4)] %}{{ loop.index }}{{ c }}{% set c = a + b %}{{ c }}{% endfor %}{{ y }}", None),
    ("loop_objects_after_their_loop", "{% set ns = namespace(l=none) %}{% for x in [1, 2, 3] %}{% if loop.first %}{% set ns.l = loop %}{% endif %}{% endfor %}{% for y in 'ab' %}{{ loop.index }}{{ y }}{% for z in [y, y] %}{{ loop.length }}{% endfor %}{% endfor %}|{{ ns.l.index }}/{{ ns.l.length }}|{{ ns.l.last }}{% for a in [3, 1] %}{{ loop.revindex }}{{ loop.changed(a) }}{% endfor %}{% for t in [[1, [2]], [3]] recursive %}({{ loop.depth }}{% if t is iterable %}{{ loop(t) }}{% else %}{{ t }}{% endif %}){% endfor %}{% for x in [] %}{{ loop.index }}{% else %}none{% endfor %}", None),
    ("loop_over_a_list_it_reads_in_place", "{% set l = [1, 2, 3] %}{% set ns = namespace(k=none) %}{% for x in l %}{{ loop.previtem }}{{ x }}{{ loop.nextitem }}{{ loop.length }}{% set l = [9] %}{% if loop.last %}{% set ns.k = loop %}{% endif %}{% endfor %}{{ l }}{% set m = [4, 5] %}{% for x in m %}{% if loop.first %}{% set ns.k = loop %}{% endif %}{% endfor %}{{ ns.k.length }}{{ ns.k.last }}{{ ns.k.index }}{% for x in users %}{{ x.name }}{% else %}no{% endfor %}{% for x in [] %}{% else %}empty{% endfor %}", None),
    ("loop_items_sharing_a_list", "{% set l = ['a'] %}{% for x in [l, l|map('string'), l] %}{{ x is sameas l }}{{ x is sequence }}{% endfor %}", None),
    ("loop_target_named_loop", "{% for loop in [5, 6] %}{{ loop }}{% endfor %}", None),
    ("loop_target_tuple_named_loop", "{% for a, loop in [(5, 6)] %}{{ loop }}{% endfor %}", None),
    ("macro_missing_arg", "{% macro m(a, b) %}[{{ a }}][{{ b }}]{% endmacro %}{{ m(1) }}", None),
    ("macro_too_many_args", "{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, 2) }}", None),
    ("macro_unknown_kwarg", "{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, b=2) }}", None),
    ("macro_varargs_kwargs", "{% macro m(a) %}{{ a }}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1, 2, 3, x=4) }}", None),
    ("macro_default_uses_param", "{% macro m(a, b=a * 2) %}{{ a }}-{{ b }}{% endmacro %}{{ m(3) }}", None),
    ("macro_late_binding", "{% set y = 1 %}{% macro m() %}{{ y }}{% endmacro %}{% set y = 2 %}{{ m() }}", None),
    ("macro_sees_globals", "{% macro m() %}{{ s }}{% endmacro %}{{ m() }}", None),
    ("macro_defined_later_undefined", "{% for i in [1] %}{{ m() }}{% endfor %}{% macro m() %}x{% endmacro %}", None),
    ("macro_set_local", "{% set x = 1 %}{% macro m() %}{% set x = 2 %}{{ x }}{% endmacro %}{{ m() }}{{ x }}", None),
    ("macro_recursion", "{% macro fact(n) %}{% if n <= 1 %}1{% else %}{{ n * fact(n - 1)|int }}{% endif %}{% endmacro %}{{ fact(5) }}", None),
    ("macro_repr", "{% macro m() %}{% endmacro %}{{ m }}", None),
    ("macro_result_is_string", "{% macro m() %}5{% endmacro %}{{ m() ~ 1 }} {{ m()|int + 1 }} {{ m() is string }}", None),
    ("call_block", "{% macro box(title) %}[{{ title }}:{{ caller() }}]{% endmacro %}{% call box('t') %}inner {{ s }}{% endcall %}", None),
    ("call_block_args", "{% macro each(items) %}{% for i in items %}{{ caller(i, loop.index) }}{% endfor %}{% endmacro %}{% call(item, n) each(nums) %}{{ n }}={{ item }};{% endcall %}", None),
    ("caller_missing", "{% macro m() %}[{{ caller is defined }}]{% endmacro %}{{ m() }}", None),
    # --- whitespace control, comments, raw ---
    ("ws_minus", "a  {{- 1 -}}  b\n  {%- if true -%}\n  c  \n{%- endif -%}  d", None),
    ("ws_keep_newlines", "{% if true %}\nx\n{% endif %}\ny", None),
    ("ws_comment", "a {#- comment -#} b {# c #}c{# multi\nline #}d", None),
    ("ws_block_plus", "a {%+ if true %}b{% endif %}", None),
    ("raw_block", "{% raw %}{{ not rendered }}{% if %}{% endraw %}|{%- raw -%}  x  {%- endraw -%}  |", None),
    ("ws_for_lines", "{% for n in [1, 2] %}\n  item {{ n }}\n{% endfor %}\n", None),
    ("ws_minus_for_lines", "{%- for n in [1, 2] -%}\n  item {{ n }}\n{%- endfor %}\n", None),
    ("print_tag", "{% print 'a' ~ 1 %}", None),
    ("block_inline", "{% block content %}in block {{ s }}{% endblock %}|{% block other scoped %}x{% endblock other %}", None),
    ("autoescape_block", "{% autoescape true %}{{ '<b>' }}{{ '<i>'|safe }}{% endautoescape %}{{ '<u>' }}", None),
    # --- the same filter applied again and again at one place ---
    ("repeat_text_filters", "{% for w in words + words %}{{ w|upper }}/{{ w|replace('a', '<')|trim('<') }}/{{ w|title }},{% endfor %}", None),
    ("repeat_markup_and_text", "{% for v in ['<a>', '<a>'|safe, '<a>', '<a>'|safe] %}{{ v|replace('a', '&')|upper }}|{% endfor %}", None),
    ("repeat_under_autoescape", "{% autoescape true %}{% for v in ['<a>', '<a>'|safe, '<a>'] %}{{ v|replace('a', '&') }}|{{ v|lower }}|{% endfor %}{% endautoescape %}", None),
    ("repeat_escaping_toggled", "{% for m in [false, true, false, true] %}{% autoescape m %}{{ 'a<b'|replace('b', '>') }}|{{ s|replace('o', '&') }}|{% endautoescape %}{% endfor %}", None),
    ("repeat_mixed_subjects", "{% for v in [1, '1', 1.0, none, '1', true, 'True'] %}{{ v|upper }}/{{ v|replace('1', 'x') }}/{{ v|trim }}|{% endfor %}", None),
    ("repeat_unicode_text", "{% for v in ['straße', 'straße', 'éa ÀB', 'éa ÀB', 'ÿ-x'] %}{{ v|upper }} {{ v|title }} {{ v|capitalize }} {{ v|lower }};{% endfor %}", None),
    ("safe_text_filters", "{% autoescape true %}{{ ' <a> '|safe|lower }}|{{ ' <a> '|safe|upper }}|{{ ' <a> '|safe|trim }}|{{ ' <a> '|safe|capitalize }}|{{ ' <a> '|safe|title }}|{{ ' <a> '|safe|replace('a', 'b') }}|{{ ' <a> '|trim }}{% endautoescape %}", None),
    ("loop_fields_and_lookalikes", "{% for a in [1, 2] %}{% for b in 'xy' %}{{ loop.index }}{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}{{ loop.depth0 }};{% endfor %}{% endfor %}{% for x in [{'index': 'own', 'depth': 0}] %}{{ x.index }}{{ x.length }}{{ x.depth }}{% endfor %}{% set ns = namespace(index=5) %}{{ ns.index }}{% for x in 'ab' %}{{ loop.index is odd }}{{ loop.first and loop.last }}{{ loop.length > 1 }}{% endfor %}", None),
    ("dict_items_same_name_twice", "{% for k, k in d.items() %}{{ k }},{% endfor %}", None),
    ("dict_items_body_sets", "{% for k, v in d.items() %}[{{ x }}|{{ k }}{{ v }}]{% set x = k ~ v %}{% set k = 'z' %}{{ k }}{% endfor %}{{ x }}{{ k }}", None),
    ("dict_items_nested_unpack", "{% for k, (a, b) in {'p': [1, 2], 'q': 'xy'}.items() %}{{ k }}{{ a }}{{ b }};{% endfor %}", None),
    ("repeat_loop_rebinds", "{% for u in users %}{% set n = u.name %}{{ n|capitalize }}{% for t in u.tags %}{{ n|capitalize }}{{ t|upper }}{% endfor %};{% endfor %}", None),
    ("repeat_filter_fails_later", "{% for v in ['ab', 'ab'] %}\n{{ v|upper }}\n{% endfor %}\n{{ 'ab'|upper }}{{ 'ab'|replace('a', 'b', 'x') }}", None),
    # --- methods ---
    ("str_methods", "{{ ' a,b ,c '.split(',') }} {{ 'a b  c'.split() }} {{ 'a-b-c'.split('-', 1) }} {{ 'a-b-c'.rsplit('-', 1) }} {{ '  x '.strip() }} {{ 'xxaxx'.lstrip('x') }} {{ 'abc'.startswith('ab') }} {{ 'abc'.endswith(('x', 'c')) }} {{ 'abc'.replace('b', 'B') }} {{ 'Ab'.upper() }}{{ 'Ab'.lower() }}", None),
    ("str_methods2", "{{ 'abcabc'.find('c') }} {{ 'abc'.find('z') }} {{ 'abcabc'.rfind('b') }} {{ 'abcabc'.count('b') }} {{ 'a,b'.partition(',') }} {{ 'ab'.center(6, '*') }} {{ 'ab'.ljust(4, '.') }}| {{ 'ab'.rjust(4) }} {{ '42'.zfill(5) }} {{ '-4'.zfill(4) }} {{ 'hello world'.title() }} {{ 'hello'.capitalize() }} {{ 'aBc'.swapcase() }}", None),
    ("str_methods3", "{{ 'a\\nb\\r\\nc'.splitlines() }} {{ '123'.isdigit() }} {{ 'abc'.isalpha() }} {{ 'a1'.isalnum() }} {{ '  '.isspace() }} {{ 'abc'.islower() }} {{ ','.join(['a', 'b']) }} {{ 'prefix-x'.removeprefix('prefix-') }} {{ 'x.cfg'.removesuffix('.cfg') }}", None),
    ("str_format_method", "{{ '{} {}'.format('a', 1) }} {{ '{1}{0}'.format('a', 'b') }} {{ '{x}-{y}'.format(x=1, y=2) }} {{ '{:>5}|{:<5}|{:^5}'.format('a', 'b', 'c') }} {{ '{:.2f} {:05d} {:x} {:,}'.format(3.14159, 42, 255, 1234567) }} {{ '{{}}'.format() }} {{ '{0[0]}'.format(['z']) }} {{ '{!r}'.format('q') }}", None),
    ("str_format_float", "{{ '{}'.format(1.0) }} {{ '{:.3}'.format(1.23456) }} {{ '{:e}'.format(1234.5) }} {{ '{:%}'.format(0.25) }} {{ '{:+d}'.format(3) }} {{ '{:*^9}'.format('mid') }}", None),
    ("list_methods", "{% set l = [3, 1, 2] %}{{ l.append(4) }}{{ l }} {{ l.pop() }} {{ l.index(1) }} {{ l.count(3) }} {% set _ = l.extend([9]) %}{{ l }} {% set _ = l.sort() %}{{ l }} {% set _ = l.reverse() %}{{ l }} {% set _ = l.insert(0, 'x') %}{{ l }} {% set _ = l.remove('x') %}{{ l }}", None),
    ("dict_methods_mutate", "{% set m = {'a': 1} %}{% set _ = m.update({'b': 2}, ) %}{{ m }} {{ m.pop('a') }} {{ m }} {{ m.setdefault('c', 3) }} {{ m }} {{ m.copy() }}", None),
    ("str_method_error", "{{ 'a'.split('') }}", None),
    ("str_method_arg_error", "{{ 'a'.upper(1) }}", None),
    # --- globals ---
    ("range", "{{ range(3)|list }} {{ range(1, 4)|list }} {{ range(10, 0, -3)|list }} {% for i in range(2) %}{{ i }}{% endfor %} {{ range(0)|list }}", None),
    ("range_zero_step", "{{ range(1, 2, 0) }}", None),
    ("dict_global", "{{ dict(a=1, b=2) }}", None),
    ("joiner", "{% set pipe = joiner(' | ') %}{% for n in nums %}{{ pipe() }}{{ n }}{% endfor %}", None),
    ("cycler", "{% set c = cycler('a', 'b') %}{% for n in nums %}{{ c.next() }}{% endfor %} {{ c.current }}", None),
    # --- syntax errors ---
    ("err_unclosed_var", "{{ x ", None),
    ("err_unclosed_block", "{% if x %}", None),
    ("err_unclosed_comment", "{# x", None),
    ("err_stray_endfor", "{% endfor %}", None),
    ("err_mismatched_end", "{% if x %}{% endfor %}", None),
    ("err_unknown_tag", "{% frobnicate %}", None),
    ("err_bad_expression", "{{ 1 + }}", None),
    ("err_unbalanced_paren", "{{ (1 }}", None),
    ("err_unexpected_close", "{{ 1) }}", None),
    ("err_bad_char", "{{ 1 $ 2 }}", None),
    ("err_empty_var", "{{ }}", None),
    ("err_assign_const", "{% set true = 1 %}", None),
    ("err_macro_default_order", "{% macro m(a=1, b) %}{% endmacro %}", None),
    ("err_chained_is", "{{ 1 is odd is even }}", None),
    ("err_break_unknown", "{% for x in [1] %}{% break %}{% endfor %}", None),
    ("err_missing_endraw", "{% raw %}abc", None),
    ("err_block_twice", "{% block a %}{% endblock %}{% block a %}{% endblock %}", None),
    ("err_endif_extra", "{% if 1 %}{% endif x %}", None),
    ("err_include_no_loader", "{% include 'x.html' %}", None),
    ("err_extends_no_loader", "{% extends 'base.html' %}", None),
    ("err_unclosed_string", "{{ 'abc }}", None),
    ("err_dict_syntax", "{{ {'a' 1} }}", None),
    ("err_call_syntax", "{{ f(a=1, 2) }}", None),
    ("err_else_twice", "{% if 1 %}{% else %}{% else %}{% endif %}", None),
    ("err_filter_error_line", "line1\nline2 {{ 1 / 0 }}\n", None),
    # --- unicode ---
    ("unicode_text", "héllo {{ 'wörld'|upper }} {{ 'ÀÉÎ'|lower }} {{ '日本語'|length }} {{ '日本語'[1] }} {{ 'straße'|upper }}", None),
    ("unicode_case_full_mappings", "{% for v in ['ǆemal', 'İstanbul', 'ﬁle', 'ŉ', 'ᾳ', 'Ǳ', 'ՠև', 'ᏸᎰ', '𐐨𐐀'] %}{{ v|upper }}|{{ v|lower }}|{{ v|title }}|{{ v|capitalize }}|{{ v.swapcase() }}|{{ v.title() }}|{{ v.casefold() }};{% endfor %}", None),
    ("unicode_final_sigma", "{% for v in ['ΣΑΣ ΟΔΟΣ.', 'ΑΣ\\'Β', 'aΣʰ', 'Σ', 'ΑΣ1', 'ΑΣΑ'] %}{{ v|lower }}|{{ v|title }}|{{ v|capitalize }}|{{ v.swapcase() }};{% endfor %}", None),
    ("unicode_case_predicates", "{% for v in ['ǅx', 'Ǆ', 'Σ', 'ՠև', 'Ǳa', 'ǲa', 'aǲ', 'ⓐ', 'Ⓐb', '日本'] %}{{ v.isalpha() }}{{ v.islower() }}{{ v.isupper() }}{{ v.istitle() }} {% endfor %}", None),
    ("unicode_center", "[{{ 'é'|center(5) }}] {{ 'ab\u00e9'|tojson }} {{ ['é'] }}", None),
    # --- values shared or reused while a render runs ---
    ("loop_read_only_by_inner_macro", "{% for i in 'ab' %}{% macro m() %}{{ loop.index }}{% endmacro %}{{ m() }}{% endfor %}", None),
    ("loop_in_call_block_inside_loop", "{% macro twice() %}{{ caller() }}{{ caller() }}{% endmacro %}{% for i in 'xy' %}{% call twice() %}{{ loop.index }}{% endcall %}{% endfor %}", None),
    ("loop_without_loop_reads_outer", "{% for a in [1, 2] %}{% for b in [3] %}{{ loop.index }}{% endfor %}{% for c in 'z' %}{{ c }}{% endfor %}{% endfor %}", None),
    ("int_output_widths", "{% for i in range(120) %}{% if loop.index in [1, 9, 10, 99, 100, 101, 120] %}{{ loop.index }},{{ loop.revindex0 }},{{ -loop.index }},{{ loop.index0 }};{% endif %}{% endfor %}|{{ 0 }} {{ -1 }} {{ 9 }} {{ 10 }} {{ 99 }} {{ 100 }} {{ 9223372036854775807 }} {{ -9223372036854775807 - 1 }}", None),
    ("outer_names_as_scopes_change", "{% for x in [1, 2, 3] %}{% if x == 2 %}{% set c = 0 %}{% endif %}{% set b = x * 10 %}{% for y in 'ab' %}{{ b }}{{ y }}{% if x == 3 %}{% set b = 'own' %}{{ b }}{% endif %} {% endfor %}{% endfor %}{% set b = 'top' %}{% macro m() %}{{ b }}{% endmacro %}{% for x in [1] %}{% set b = 'loop' %}{{ m() }}{{ b }}{% endfor %}", None),
    ("join_outputs_of_every_kind", "[{{ [1, 'a', none, 1.5, [2], {'k': 'v'}, true]|join(', ') }}][{{ 'abc'|join('-') }}][{{ {'a': 1, 'b': 2}|join }}][{{ missing|join(',') }}][{{ ['x']|join('-') }}][{{ []|join('-') }}][{{ nums|map('string')|join('+') }}][{{ 'ab'|map('string')|join('+') }}][{{ nums|select('odd')|join(',') }}][{{ users|join(', ', attribute='name') }}][{{ [1, 2]|join(0) }}][{{ (1, 'b')|join }}]", None),
    ("join_evaluates_its_subject_once", "{% set l = [[1, 2], [3]] %}{{ l.pop()|join(',') }}{{ l }}{% set s = ['ab', 'cd'] %}{{ s.pop()|join('-') }}{{ s }}{% set t = ['ab', 'cd'] %}{{ t.pop()|map('string')|join('-') }}{{ t }}{% macro m() %}xy{% endmacro %}{{ m()|join('.') }}{% autoescape true %}{{ ['<a>', '&']|join('|') }}{{ ['x', 'y']|join('<') }}{{ s.pop()|join('-') }}{{ s }}{% endautoescape %}", None),
    ("join_of_what_is_not_a_list", "{{ 5|join(',') }}", None),
    ("attr_outputs_of_every_kind", "{% for u in [{'name': '<b>', 'n': 7, 'f': 1.5, 'no': none, 'items': 'own'}, {'name': 'x'}] %}[{{ u.name }}|{{ u.n }}|{{ u.f }}|{{ u.no }}|{{ u.missing }}|{{ u.items is callable }}|{{ loop.first }}{{ loop.last }}{{ loop.length }}]{% endfor %}{% autoescape true %}{% for u in [{'name': '<b>', 'n': 7}] %}{{ u.name }}{{ u.n }}{{ loop.index }}{% endfor %}{% endautoescape %}", None),
    ("method_on_self_holding_entry", "{% set a = {} %}{% set _ = a.update({'b': a}) %}{{ a.b.clear() }}{{ a }}", None),
    ("filter_arg_mutates_subject_owner", "{% set x = {'k': 'abc'} %}{{ x.k|replace('b', x.pop('k')) }} {{ x }}", None),
    ("compare_operand_mutated", "{% set l = [1, 2] %}{{ l == [l.pop(), 1][::-1] }} {{ l }}", None),
    # --- a dict changed while a loop walks it ---
    ("dict_items_grows_in_loop_error", "{% set m = {'a': 1, 'b': 2} %}{% for k, v in m.items() %}{{ k }}{% set _ = m.update({k ~ 'x': 1}) %}{% endfor %}", None),
    ("dict_keys_grow_in_loop_error", "{% set m = {'a': 1, 'b': 2} %}{% for k in m %}{{ k }}{% set _ = m.update({k ~ 'x': 1}) %}{% endfor %}", None),
    ("dict_shrinks_in_last_iteration_error", "{% set m = {'a': 1} %}{% for k, v in m.items() %}{{ k }}{% set _ = m.pop('a') %}{% endfor %}", None),
    ("dict_grows_in_loop_with_loop_error", "{% set m = {'a': 1, 'b': 2} %}{% for k, v in m.items() %}{{ loop.index }}{% set _ = m.update({k ~ 'x': 1}) %}{% endfor %}", None),
    ("dict_value_changed_in_loop_seen", "{% set m = {'a': 1, 'b': 2} %}{% for k, v in m.items() %}{{ k }}{{ v }}{% set _ = m.update({'b': 5}) %}{% endfor %}|{% for v in m.values() %}{{ v }}{% set _ = m.update({'b': 7}) %}{% endfor %}", None),
    ("dict_views_walked", "{% for k in d.keys() %}{{ k }}{% endfor %}|{% for v in d.values() %}{{ v }}{% endfor %}|{% for kv in d.items() %}{{ kv }}{% endfor %}|{% for k, v in {}.items() %}x{% else %}empty{% endfor %}", None),
    ("dict_items_unpack_three_error", "{% for a, b, c in d.items() %}{% endfor %}", None),
    ("dict_items_of_non_dict", "{% for k, v in nested.x.items() %}{{ k }}{{ v }}{% endfor %}", None),
    ("dict_keys_of_text_error", "{% for x in s.keys() %}{% endfor %}", None),
    ("macro_scopes_reused", "{% macro f(n) %}{% set t = n * 2 %}{{ t }}{% endmacro %}{% for i in range(3) %}{{ f(i) }}{{ f(i + 10) }},{% endfor %}", None),
]


# Every filter and test of the engine meets an undefined value (a missing name, a missing
# attribute, an item of a list; for filters also as an argument) the way Jinja2's Undefined
# does. The forms Jinja2 renders share one case per filter; each form it fails on is a case.
FILTER_FORMS = {
    # filter: (arguments when it is the subject, a subject for an undefined argument)
    "abs": ("", "-3"), "attr": ("('x')", "nested"), "batch": ("(2)", "[1, 2, 3]"),
    "capitalize": ("", "'ab'"), "center": ("(5)", "'ab'"), "count": ("", "[1]"),
    "d": ("('d')", "none"), "default": ("('d')", "none"), "dictsort": ("", "nested"),
    "e": ("", "'a'"), "escape": ("", "'a'"), "filesizeformat": ("", "1000"),
    "first": ("", "[1]"), "float": ("", "'x'"), "forceescape": ("", "'a'"),
    "format": ("", "'%s'"), "groupby": ("('x')", "[{'x': 1}]"), "indent": ("", "'a\\nb'"),
    "int": ("", "'x'"), "items": ("", "nested"), "join": ("(',')", "[1, 2]"), "last": ("", "[1]"),
    "length": ("", "[1]"), "list": ("", "[1]"), "lower": ("", "'A'"),
    "map": ("('upper')", "[{'x': 'a'}]"), "max": ("", "[1, 2]"), "min": ("", "[1, 2]"),
    "reject": ("('odd')", "[1, 2]"), "rejectattr": ("('x')", "[{'x': 1}]"),
    "replace": ("('a', 'b')", "'aa'"), "reverse": ("", "[1, 2]"), "round": ("", "2.567"),
    "safe": ("", "'a'"), "select": ("('odd')", "[1, 2]"), "selectattr": ("('x')", "[{'x': 1}]"),
    "slice": ("(2)", "[1, 2, 3]"), "sort": ("", "[2, 1]"), "string": ("", "1"), "sum": ("", "[1, 2]"),
    "title": ("", "'ab'"), "tojson": ("", "1"), "trim": ("", "' a '"),
    "truncate": ("(3)", "'abcdefghijklmnopqrstuvwxyz'"), "unique": ("", "[1, 1]"),
    "upper": ("", "'a'"), "urlencode": ("", "'a b'"), "wordcount": ("", "'a b'"),
}
# Filters whose result is an iterator, written through |list.
ITERATOR_FILTERS = {"batch", "items", "map", "reject", "rejectattr", "reverse", "select",
                    "selectattr", "slice", "unique"}
TEST_ARGS = {"divisibleby": "(2)", "eq": "(1)", "equalto": "(1)", "==": "(1)", "ne": "(1)",
             "!=": "(1)", "lt": "(1)", "lessthan": "(1)", "<": "(1)", "le": "(1)", "<=": "(1)",
             "gt": "(1)", "greaterthan": "(1)", ">": "(1)", "ge": "(1)", ">=": "(1)",
             "in": "([1])", "sameas": "(none)"}
ENGINE_TESTS = ["defined", "undefined", "none", "boolean", "true", "false", "integer", "float",
                "number", "string", "mapping", "iterable", "sequence", "callable", "odd", "even",
                "divisibleby", "escaped", "lower", "upper", "sameas", "in", "filter", "test",
                *TEST_ARGS]


UNDEFINED_CONTEXT = {"nested": {"x": 1}}


def fails(template):
    try:
        jinja2.Environment().from_string(template).render(**UNDEFINED_CONTEXT)
        return False
    except Exception:
        return True


def undefined_cases():
    cases = []

    def add(name, forms):
        ok = [f for f in forms if not fails(f)]
        for i, f in enumerate(f for f in forms if fails(f)):
            cases.append((f"{name}_fails_{i}", f, UNDEFINED_CONTEXT))
        if ok:
            cases.append((name, " ".join(ok), UNDEFINED_CONTEXT))

    for name, (args, subject) in FILTER_FORMS.items():
        tail = "|list" if name in ITERATOR_FILTERS else ""
        forms = ["[{{ %s|%s%s%s }}]" % (s, name, args, tail)
                 for s in ("missing", "nested.nope", "[missing]")]
        forms += ["[{{ %s|%s(%s)%s }}]" % (subject, name, a, tail)
                  for a in ("missing", "1, missing")]
        add(f"undefined_filter_{name}", forms)
    for name in dict.fromkeys(ENGINE_TESTS):
        forms = ["[{{ missing is %s%s }}]" % (name, TEST_ARGS.get(name, "")),
                 "[{{ nested.nope is %s%s }}]" % (name, TEST_ARGS.get(name, ""))]
        if name in TEST_ARGS:
            forms.append("[{{ 1 is %s(missing) }}]" % name)
        symbol = {"==": "eq_op", "!=": "ne_op", "<": "lt_op", "<=": "le_op", ">": "gt_op",
                  ">=": "ge_op"}
        add(f"undefined_test_{symbol.get(name, name)}", forms)
    return cases


CASES += undefined_cases()

def render(template, context):
    env = jinja2.Environment()
    try:
        return {"output": env.from_string(template).render(**context)}
    except Exception as e:  # any failure is a failure the engine must reproduce
        return {"error": f"{type(e).__name__}: {e}"}


def main():
    out = []
    for name, template, context in CASES:
        ctx = DATA if context is None else context
        out.append({"name": name, "template": template, "context": ctx, **render(template, ctx)})
    grub_dir = os.path.join(HERE, "grub")
    for fn in sorted(os.listdir(grub_dir)):
        if not fn.endswith(".j2"):
            continue
        with open(os.path.join(grub_dir, fn), encoding="utf-8") as f:
            template = f.read()
        ctx_file = os.path.join(grub_dir, fn[:-3] + ".json")
        ctx = {}
        if os.path.exists(ctx_file):
            with open(ctx_file, encoding="utf-8") as f:
                ctx = json.load(f)
        out.append({"name": "grub_" + fn[:-3], "template": template, "context": ctx,
                    **render(template, ctx)})
    names = [c["name"] for c in out]
    dupes = {n for n in names if names.count(n) > 1}
    if dupes:
        sys.exit(f"duplicate case names: {sorted(dupes)}")
    path = os.path.join(HERE, "corpus.json")
    if "--check" in sys.argv[1:]:
        # The committed recording must be what this machine's Jinja2 renders.
        with open(path, encoding="utf-8") as f:
            recorded = {c["name"]: c for c in json.load(f)}
        fresh = {c["name"]: c for c in out}
        differing = sorted(n for n in fresh.keys() | recorded.keys()
                           if fresh.get(n) != recorded.get(n))
        if differing:
            sys.exit(f"corpus.json is out of date for {len(differing)} case(s): "
                     + ", ".join(differing[:20]) + "; run make_corpus.py to record it again")
        print(f"{len(out)} cases match")
        return
    with open(path, "w", encoding="utf-8") as f:
        json.dump(out, f, indent=1, ensure_ascii=False)
        f.write("\n")
    print(f"{len(out)} cases written")


if __name__ == "__main__":
    main()
