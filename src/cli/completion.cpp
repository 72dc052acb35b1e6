/*
 * Turns a command tree into a completion script for bash, zsh, fish or PowerShell. Tree() flattens
 * the commands into rows keyed by command path, and each generator writes those rows in its
 * shell's table syntax, quotes them for that shell and places them in a script template through
 * fmt. When the user completes a word, the script starts from the program name, looks up the row
 * of the current path, descends one sub-command at a time and offers words from the row it ends
 * on. The walk is written out in all four templates, so a change to the parser's search must be
 * repeated in each.
 */
#include "cli/completion.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "cli/command.h"

// Every script carries the same tables, one row per command path, and the
// same walk over the words typed before the cursor. The walk copies the
// parser's search for the command: a word that begins with "-" is a flag; a
// flag written without "=" (a long one, or a lone short letter) takes the next
// word as its value unless the command being searched knows it as a boolean
// (a flag it does not know at all is taken to want a value, as the parser
// does); "--" ends the search; the first other word descends when it names a
// sub-command and otherwise ends the search for good.
namespace kavrel::cli {
namespace {

// A word to offer, exactly as it is typed, and its one-line description. The description may be
// empty, but it still takes its place in the tables so that names and descriptions stay aligned.
struct Described {
  std::string word;
  std::string description;
};

// One accepted flag, kept whole. The fish generator needs this form because `complete` takes the
// long and short name in one line; the other three use the flattened word lists of Node instead.
struct FlagInfo {
  std::string name;
  char shorthand = 0;
  // Follows from the flag type alone, so it is false for a built-in boolean such as --help even
  // though that flag is missing from Node::booleans.
  bool takes_value = false;  // once the command is found
  bool file = false;
  // Left empty when `file` is set, so a flag completes either file names or fixed values, not
  // both.
  std::vector<std::string> choices;  // the values offered, when a fixed set
  std::string description;
};

// One row of the tables. The scripts rebuild `path` by adding a blank and the next sub-command
// name to the program name, so a row is found only if its path has exactly that form.
struct Node {
  std::string path;                   // "kavrel-cli config set"
  std::vector<Described> commands;    // sub-commands by name
  std::vector<FlagInfo> flag_infos;   // accepted flags by name
  // For a flag with a short form the long word comes first and the short word follows, both with
  // the same description.
  std::vector<Described> flags;       // "--long" and "-s" words of every accepted flag
  // A word missing here makes the walk skip the word after it. With `prog --help config`, `config`
  // is passed over as the value of --help and the walk stays on the root's row.
  std::vector<std::string> booleans;  // flag words the search knows to take no value
  std::vector<std::string> files;     // flag words whose value names a file
  // "<flag word> <value> <value>…" for each flag word offering a fixed set.
  std::vector<std::string> choices;
};

// One line, no surrounding blanks: the scripts show descriptions in a list.
std::string OneLine(const std::string& text) {
  // Runs of whitespace become one blank, and blanks at either end vanish: "  a \n b " gives "a b".
  // Line breaks must go because the bash and fish scripts treat a line as one entry.
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // Only notes that a blank is due. It stays false while nothing has been written, which drops
      // leading whitespace, and a blank still due at the end of the text is not written.
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Sorting by name makes the script independent of the order in which commands were added. `skip`
// is compared by address, and nullptr leaves out nothing. The pointers belong to the tree, so they
// are valid only as long as it is.
std::vector<const Command*> SortedChildren(const Command& cmd, const Command* skip) {
  std::vector<const Command*> children;
  for (const auto& c : cmd.children()) {
    if (c.get() != skip) children.push_back(c.get());
  }
  std::sort(children.begin(), children.end(),
            [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return children;
}

// The row of `path`: the sub-commands of `listing` (but `skip`) and the flags
// of `parsing`, the command that parses the flags typed there.
Node MakeNode(std::string path, const Command& listing, const Command& parsing,
              const Command* skip) {
  Node node;
  node.path = std::move(path);
  // `listing` and `parsing` are the same command for ordinary rows. They differ below `help`,
  // where the words name other commands but the flags are those of `help`.
  for (const Command* c : SortedChildren(listing, skip)) {
    node.commands.push_back({c->name(), OneLine(c->short_help())});
  }
  // AcceptedFlags works from the tree alone, so rows can be built for commands that have not been
  // run and whose inherited flags are not merged. It returns copies that end with this loop, so
  // everything kept in the row is copied out of them.
  for (const AcceptedFlag& a : parsing.AcceptedFlags()) {
    const Flag& f = a.flag;
    // A file-name mark on an integer or boolean flag has no effect here; only the two string types
    // can name a file.
    const bool names_file =
        f.filename && (f.type == FlagType::kString || f.type == FlagType::kStringList);
    // The file mark wins over a fixed set, and a boolean never offers values. An integer flag may
    // have a fixed set.
    const bool offers_choices = !names_file && f.type != FlagType::kBool && !f.choices.empty();
    node.flag_infos.push_back({f.name, f.shorthand, f.type != FlagType::kBool, names_file,
                               offers_choices ? f.choices : std::vector<std::string>{},
                               OneLine(f.usage)});
    // The scripts compare flags as typed, so each spelling gets its own entry in every list. A
    // flag `output` with the letter `o` yields "--output" and "-o".
    std::vector<std::string> words{"--" + f.name};
    // A shorthand of 0 means there is no short form; without the test a word holding a NUL
    // character would enter the tables.
    if (f.shorthand != 0) words.push_back(std::string("-") + f.shorthand);
    for (const std::string& w : words) {
      node.flags.push_back({w, OneLine(f.usage)});
      // The search does not know --help and --version yet, so for it they
      // take a value like any unknown flag.
      if (f.type == FlagType::kBool && !a.builtin) node.booleans.push_back(w);
      if (names_file) node.files.push_back(w);
      if (offers_choices) {
        // A flag `format` with the choices json and yaml becomes "--format json yaml". The scripts
        // cut this at the first blank and split the remainder at blanks, so a choice containing a
        // blank would come out as two.
        std::string entry = w;
        for (const std::string& c : f.choices) entry += " " + c;
        node.choices.push_back(std::move(entry));
      }
    }
  }
  return node;
}

// Adds the command's own row and then those of its descendants, depth first with siblings by name.
// Each row draws both its sub-commands and its flags from the same command.
void Collect(const Command& cmd, std::vector<Node>& out) {
  out.push_back(MakeNode(cmd.CommandPath(), cmd, cmd, nullptr));
  for (const Command* c : SortedChildren(cmd, nullptr)) Collect(*c, out);
}

// Rows for the words of `help [command]`: they name a command of the tree,
// while `help` itself parses the flags.
void CollectHelpTopics(const Command& cmd, const Command& help, const std::string& path,
                       std::vector<Node>& out) {
  // Leaves out `help` itself, which is not offered as its own topic. It is a child of the root, so
  // the exclusion matters at the first level; deeper levels simply do not contain it.
  for (const Command* c : SortedChildren(cmd, &help)) {
    const std::string sub = path + " " + c->name();
    // The key continues the path of `help`. For `prog help config` it is "prog help config",
    // listing the children of `config` so that `prog help config set` can be completed word by
    // word.
    out.push_back(MakeNode(sub, *c, help, nullptr));
    CollectHelpTopics(*c, help, sub, out);
  }
}

// Builds all rows: first one per real command, then the extra ones for the topics of `help`. Row
// order does not affect lookups, since the scripts search by path.
std::vector<Node> Tree(const Command& root) {
  std::vector<Node> nodes;
  Collect(root, nodes);
  const Command* help = root.FindChild("help");
  // A `help` with sub-commands of its own is left as an ordinary command, because topic rows could
  // otherwise clash with the rows of those sub-commands.
  if (help != nullptr && help->children().empty()) {
    for (Node& n : nodes) {
      // `help` has no children, so Collect gave its row an empty list. The root's commands replace
      // it, while the flags already there stay. The empty path belongs to a temporary row of which
      // only the command list is used.
      if (n.path == help->CommandPath()) n.commands = MakeNode("", root, *help, help).commands;
    }
    // Runs after the loop above because it appends to `nodes`, which could invalidate the
    // iterators of a loop in progress.
    CollectHelpTopics(root, *help, help->CommandPath(), nodes);
  }
  return nodes;
}

// A name usable inside shell function names.
std::string Ident(const std::string& name) {
  // Every character that is not a letter or digit becomes an underscore, so "kavrel-cli" gives
  // "kavrel_cli". Different names can give the same result, as "a-b" and "a_b" do. A leading digit
  // does no harm, since callers put underscores in front.
  std::string out;
  for (char c : name) {
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return out;
}

// Single quotes for bash and zsh.
std::string ShQuote(const std::string& s) {
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'. An empty string gives '', which still counts
  // as one array element.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Single quotes for fish, where backslash and quote are escaped inside.
std::string FishQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Single quotes for PowerShell: a quote is doubled, and PowerShell also reads
// the typographic single quotes U+2018..U+201B as quotes.
std::string PsQuote(const std::string& s) {
  std::string out = "'";
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'') {
      out += "''";
      continue;
    }
    // The typographic quotes are the UTF-8 sequences E2 80 98 to E2 80 9B. The length test comes
    // first so that a string ending in the middle of a sequence is not read past its end.
    if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
        static_cast<unsigned char>(s[i + 1]) == 0x80) {
      unsigned char third = static_cast<unsigned char>(s[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        // Doubles the whole three-byte character: E2 80 99 is written as E2 80 99 E2 80 99.
        // Doubling single bytes would produce invalid UTF-8.
        out.append(s, i, 3);
        out.append(s, i, 3);
        // Together with the loop's own increment this moves past all three bytes.
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out + "'";
}

// Quotes each word and joins them. The separator is added once `out` has content, which holds
// after the first word because the shell quoting functions return at least the two quote
// characters, even for an empty word.
template <typename Quoter>
std::string Words(const std::vector<std::string>& words, Quoter quote,
                  const std::string& separator = " ") {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += separator;
    out += quote(w);
  }
  return out;
}

// Keeps the order and length of `items`, as DescriptionsOf does, so entry i of one result belongs
// to entry i of the other. The shell scripts rely on this when they pair `names` with `descs` and
// `flags` with `fdescs`.
std::vector<std::string> WordsOf(const std::vector<Described>& items) {
  std::vector<std::string> out;
  for (const auto& d : items) out.push_back(d.word);
  return out;
}

// Empty descriptions are kept; dropping one would shift every later description onto the wrong
// word.
std::vector<std::string> DescriptionsOf(const std::vector<Described>& items) {
  std::vector<std::string> out;
  for (const auto& d : items) out.push_back(d.description);
  return out;
}

// The `case` arms of the bash and zsh scripts: per command path, its
// sub-commands and its flags as shell arrays. zsh writes a pattern as (p).
std::pair<std::string, std::string> ShellCaseTables(const std::vector<Node>& nodes,
                                                    bool zsh_pattern) {
  std::string commands, flags;
  for (const Node& n : nodes) {
    // The path is quoted so that its blanks and any pattern characters are matched literally.
    // "prog config" becomes 'prog config') for bash and ('prog config') for zsh.
    const std::string pattern = zsh_pattern ? "(" + ShQuote(n.path) + ")" : ShQuote(n.path) + ")";
    // A command without sub-commands needs no arm: the catch-all arm in the template empties
    // `names` and `descs`.
    if (!n.commands.empty()) {
      commands += fmt::format(
          "        {}\n            names=({})\n            descs=({})\n"
          "            ;;\n",
          pattern, Words(WordsOf(n.commands), ShQuote), Words(DescriptionsOf(n.commands), ShQuote));
    }
    // Written for every row, even when all lists are empty. Each arm sets all five arrays, so
    // nothing from the previously visited command remains as the walk descends. The text ends in a
    // newline because the template puts the catch-all arm directly after it.
    flags += fmt::format(
        "        {}\n            flags=({})\n            fdescs=({})\n"
        "            bools=({})\n            files=({})\n            choices=({})\n"
        "            ;;\n",
        pattern, Words(WordsOf(n.flags), ShQuote), Words(DescriptionsOf(n.flags), ShQuote),
        Words(n.booleans, ShQuote), Words(n.files, ShQuote), Words(n.choices, ShQuote));
  }
  return {commands, flags};
}

}  // namespace

// The script first rejoins words that bash split at "=", so `--format`, `=`, `js` become
// `--format=js`. After each descent it removes the sub-command's name and rescans the remaining
// words from the start, because a flag typed earlier may be a known boolean only for the deeper
// command. Descriptions are added only when bash lists the choices; otherwise they would be
// inserted into the command line.
std::string GenBashCompletion(const Command& root, bool descriptions) {
  // `root` must be the top of the tree: the walk starts at this bare name, while the rows are
  // keyed by full command paths.
  const std::string prog = root.name();
  // Prefix of all helper functions, which share the user's interactive shell with everything else
  // defined there.
  const std::string fn = "__" + Ident(prog);
  const auto nodes = Tree(root);

  // Two tables because the walk needs them at different moments: flags at every step, sub-commands
  // only once a word that might name one has been found.
  const auto [commands, flags] = ShellCaseTables(nodes, /*zsh_pattern=*/false);

  // In the template {name} is filled in by fmt and a doubled brace yields a single one, so every
  // literal shell brace must be doubled. Inserted text is not scanned again, so braces in
  // descriptions are harmless. A listed line that reaches the terminal width is cut to fit: at 40
  // columns it keeps 35 characters plus "...)", 39 in all.
  return fmt::format(
      R"SCRIPT(# bash completion for {prog}
#
# The whole command tree is written into this script, so completing never
# runs {prog}. Load it with:  source <({prog} completion bash)

# The sub-commands of a command: names and descriptions.
{fn}_commands()
{{
    case "$1" in
{commands}        *)
            names=()
            descs=()
            ;;
    esac
}}

# The flags of a command: the words to offer and their descriptions, the
# flags known to take no value while the command is being found, the flags
# whose value is a file name, and "FLAG VALUE..." for each flag whose value
# is one of a fixed set.
{fn}_flags()
{{
    case "$1" in
{flags}        *)
            flags=()
            fdescs=()
            bools=()
            files=()
            choices=()
            ;;
    esac
}}

# The fixed values of flag $1 into cands; fails when it has none.
{fn}_values()
{{
    local entry
    for entry in "${{choices[@]}}"; do
        [[ ${{entry%% *}} == "$1" ]] || continue
        read -ra cands <<< "${{entry#* }}"
        cdescs=()
        return 0
    done
    return 1
}}

{fn}_has()
{{
    local word=$1 item
    shift
    for item in "$@"; do
        [[ $item == "$word" ]] && return 0
    done
    return 1
}}

# Offers the words of cands that begin with cur. When the shell lists the
# choices rather than inserting one, each shows its description.
{fn}_offer()
{{
    local i width=0 line
    local -a keep=() kdescs=()
    for ((i = 0; i < ${{#cands[@]}}; i++)); do
        [[ ${{cands[i]}} == "$cur"* ]] || continue
        keep+=("${{cands[i]}}")
        kdescs+=("${{cdescs[i]-}}")
    done
    COMPREPLY=("${{keep[@]}}")
    [[ $descriptions == 1 && ${{#keep[@]}} -gt 1 ]] || return 0
    case ${{COMP_TYPE-}} in
        63 | 33 | 64) ;;
        *) return 0 ;;
    esac
    for line in "${{keep[@]}}"; do
        ((${{#line}} > width)) && width=${{#line}}
    done
    for ((i = 0; i < ${{#keep[@]}}; i++)); do
        [[ -n ${{kdescs[i]}} ]] || continue
        printf -v line '%-*s  (%s)' "$width" "${{keep[i]}}" "${{kdescs[i]}}"
        if [[ ${{COLUMNS-}} =~ ^[0-9]+$ ]] && ((COLUMNS > 12 && ${{#line}} >= COLUMNS)); then
            line="${{line:0:COLUMNS-5}}...)"
        fi
        COMPREPLY[i]=$line
    done
}}

# File names that begin with $1; $2 goes before each when the shell did not
# split the word at "=" itself.
{fn}_files()
{{
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$1")
    if [[ -n ${{2-}} && ${{COMP_WORDBREAKS-}} != *=* ]]; then
        COMPREPLY=("${{COMPREPLY[@]/#/$2}}")
    fi
}}

_{ident}()
{{
    local descriptions={descriptions}
    local cur cmdpath={prog_q} w i first pending ended
    local -a words=() rest=() names=() descs=() flags=() fdescs=() bools=() files=() choices=()
    local -a cands=() cdescs=()
    COMPREPLY=()

    # Join again the "--flag=value" words that COMP_WORDBREAKS split at "=".
    for ((i = 1; i <= COMP_CWORD; i++)); do
        w=${{COMP_WORDS[i]-}}
        if [[ $w == = && ${{#words[@]}} -gt 0 && ${{words[-1]}} == -* && ${{words[-1]}} != *=* ]]; then
            words[-1]+=$w
            if ((i < COMP_CWORD)); then
                ((i++))
                words[-1]+=${{COMP_WORDS[i]-}}
            fi
        else
            words+=("$w")
        fi
    done
    ((${{#words[@]}} > 0)) || return 0
    cur=${{words[-1]}}
    rest=("${{words[@]:0:${{#words[@]}}-1}}")

    while :; do
        {fn}_flags "$cmdpath"
        first='' pending='' ended=''
        for ((i = 0; i < ${{#rest[@]}}; i++)); do
            w=${{rest[i]}}
            if [[ $w == -- ]]; then
                ended=1
                break
            fi
            if [[ ($w == --* || $w == -?) && $w != *=* ]]; then
                {fn}_has "$w" "${{bools[@]}}" && continue
                if ((i + 1 < ${{#rest[@]}})); then
                    ((i++))
                else
                    pending=$w
                fi
            elif [[ -n $w && $w != -* && -z $first ]]; then
                first=$i
            fi
        done
        [[ -n $first ]] || break
        {fn}_commands "$cmdpath"
        {fn}_has "${{rest[first]}}" "${{names[@]}}" || break
        cmdpath+=" ${{rest[first]}}"
        rest=("${{rest[@]:0:first}}" "${{rest[@]:first+1}}")
    done

    [[ -z $ended ]] || return 0
    if [[ -n $pending ]]; then
        if {fn}_has "$pending" "${{files[@]}}"; then
            {fn}_files "$cur"
        elif {fn}_values "$pending"; then
            {fn}_offer
        fi
        return 0
    fi
    if [[ $cur == -* ]]; then
        if [[ $cur == *=* ]]; then
            w=${{cur%%=*}}
            if {fn}_has "$w" "${{files[@]}}"; then
                {fn}_files "${{cur#*=}}" "$w="
            elif {fn}_values "$w"; then
                cur=${{cur#*=}}
                {fn}_offer
                if [[ ${{COMP_WORDBREAKS-}} != *=* ]]; then
                    COMPREPLY=("${{COMPREPLY[@]/#/$w=}}")
                fi
            fi
            return 0
        fi
        cands=("${{flags[@]}}")
        cdescs=("${{fdescs[@]}}")
    else
        [[ -z $first ]] || return 0
        {fn}_commands "$cmdpath"
        cands=("${{names[@]}}")
        cdescs=("${{descs[@]}}")
    fi
    {fn}_offer
    return 0
}}

complete -F _{ident} {prog_q}
)SCRIPT",
      fmt::arg("prog", prog), fmt::arg("prog_q", ShQuote(prog)), fmt::arg("fn", fn),
      fmt::arg("ident", Ident(prog)), fmt::arg("commands", commands), fmt::arg("flags", flags),
      fmt::arg("descriptions", descriptions ? 1 : 0));
}

// Does the same walk as the bash script, with zsh arrays that count from 1. A subscript with (Ie)
// gives the position of an exact match or 0, so it serves directly as a test. No words are
// rejoined at "="; for `--flag=value`, compset moves the part up to "=" out of the way so that
// only the value is matched.
std::string GenZshCompletion(const Command& root, bool descriptions) {
  const std::string prog = root.name();
  const std::string fn = "__" + Ident(prog);
  const auto nodes = Tree(root);

  // The parenthesised pattern form keeps the arms consistent with the catch-all arm `(*)` in the
  // template below.
  const auto [commands, flags] = ShellCaseTables(nodes, /*zsh_pattern=*/true);

  // Colons in candidates are escaped because _describe takes the first bare colon as the start of
  // the description. The closing test tells the two ways of loading apart: when autoloaded, the
  // file's first run must itself complete, so it calls the function; when sourced, it only
  // registers it.
  return fmt::format(
      R"SCRIPT(#compdef {prog}
# zsh completion for {prog}
#
# The whole command tree is written into this script, so completing never
# runs {prog}. Save it as _{prog} in a directory of $fpath, or source it
# after compinit:  source <({prog} completion zsh)

# The sub-commands of a command: names and descriptions.
{fn}_commands() {{
    case $1 in
{commands}        (*)
            names=()
            descs=()
            ;;
    esac
}}

# The flags of a command: the words to offer and their descriptions, the
# flags known to take no value while the command is being found, the flags
# whose value is a file name, and "FLAG VALUE..." for each flag whose value
# is one of a fixed set.
{fn}_flags() {{
    case $1 in
{flags}        (*)
            flags=()
            fdescs=()
            bools=()
            files=()
            choices=()
            ;;
    esac
}}

# The fixed values of flag $1 into cands; fails when it has none.
{fn}_values() {{
    local entry
    for entry in "${{choices[@]}}"; do
        [[ ${{entry%% *}} == "$1" ]] || continue
        cands=(${{=entry#* }})
        return 0
    done
    return 1
}}

_{prog}() {{
    local descriptions={descriptions}
    local cur=$words[CURRENT] cmdpath={prog_q} w i first pending ended
    local -a rest names descs flags fdescs bools files choices cands cdescs specs
    rest=("${{(@)words[2,CURRENT-1]}}")

    while true; do
        {fn}_flags $cmdpath
        first= pending= ended=
        for (( i = 1; i <= $#rest; i++ )); do
            w=$rest[i]
            if [[ $w == -- ]]; then
                ended=1
                break
            fi
            if [[ ($w == --* || $w == -?) && $w != *=* ]]; then
                (( $bools[(Ie)$w] )) && continue
                if (( i < $#rest )); then
                    (( i++ ))
                else
                    pending=$w
                fi
            elif [[ -n $w && $w != -* && -z $first ]]; then
                first=$i
            fi
        done
        [[ -n $first ]] || break
        {fn}_commands $cmdpath
        (( $names[(Ie)$rest[first]] )) || break
        cmdpath+=" $rest[first]"
        rest[first]=()
    done

    [[ -z $ended ]] || return 1
    if [[ -n $pending ]]; then
        if (( $files[(Ie)$pending] )); then
            _files
            return
        fi
        {fn}_values $pending || return 1
        compadd -- "${{cands[@]}}"
        return
    fi
    if [[ $cur == -* ]]; then
        if [[ $cur == *=* ]]; then
            if (( $files[(Ie)${{cur%%=*}}] )); then
                compset -P '*='
                _files
                return
            fi
            {fn}_values ${{cur%%=*}} || return 1
            compset -P '*='
            compadd -- "${{cands[@]}}"
            return
        fi
        cands=("${{flags[@]}}")
        cdescs=("${{fdescs[@]}}")
    else
        [[ -z $first ]] || return 1
        {fn}_commands $cmdpath
        cands=("${{names[@]}}")
        cdescs=("${{descs[@]}}")
    fi
    (( $#cands )) || return 1
    if [[ $descriptions == 1 ]]; then
        for (( i = 1; i <= $#cands; i++ )); do
            specs+=("${{cands[i]//:/\\:}}:$cdescs[i]")
        done
        if [[ $cur == -* ]]; then
            _describe -t flags 'flag' specs
        else
            _describe -t commands 'command' specs
        fi
    else
        compadd -- "${{cands[@]}}"
    fi
}}

if [[ $zsh_eval_context[-1] == loadautofunc ]]; then
    _{prog} "$@"
else
    compdef _{prog} {prog_q}
fi
)SCRIPT",
      fmt::arg("prog", prog), fmt::arg("prog_q", ShQuote(prog)), fmt::arg("fn", fn),
      fmt::arg("commands", commands), fmt::arg("flags", flags),
      fmt::arg("descriptions", descriptions ? 1 : 0));
}

// Fish is given one `complete` line per sub-command and flag, each guarded by a condition that
// runs the walk. `descriptions` is settled here, while the lines are written, so the script holds
// no switch for it as the other three do.
std::string GenFishCompletion(const Command& root, bool descriptions) {
  const std::string prog = root.name();
  const std::string fn = "__" + Ident(prog);
  const auto nodes = Tree(root);

  std::string commands, booleans, lines;
  for (const Node& n : nodes) {
    // Rows with an empty list get no arm, so the function prints nothing and the caller sees an
    // empty list. A printf without words would print a blank line, which fish would take for one
    // empty entry. The same holds for the booleans below.
    if (!n.commands.empty()) {
      commands += fmt::format("        case {}\n            printf '%s\\n' {}\n", FishQuote(n.path),
                              Words(WordsOf(n.commands), FishQuote));
    }
    if (!n.booleans.empty()) {
      booleans += fmt::format("        case {}\n            printf '%s\\n' {}\n", FishQuote(n.path),
                              Words(n.booleans, FishQuote));
    }
  }
  // The result begins with its own blank, so it can be appended directly to a finished line, and
  // is empty when there is nothing to show.
  auto describe = [&](const std::string& text) {
    return descriptions && !text.empty() ? " -d " + FishQuote(text) : std::string();
  };
  for (const Node& n : nodes) {
    // Quoted twice because fish receives the condition as a string and later runs it as code. For
    // "prog config" the inner quoting gives __prog_at 'prog config', and the outer one wraps that
    // and escapes its quotes.
    const std::string at = FishQuote(fn + "_at " + FishQuote(n.path));
    // A looser condition than `at`: flags stay active after a positional word and while a flag's
    // value is being typed, since fish completes that value through the flag's own line. Only "--"
    // turns them off.
    const std::string in = FishQuote(fn + "_in " + FishQuote(n.path));
    for (const Described& c : n.commands) {
      lines += fmt::format("complete -c {} -n {} -a {}{}\n", FishQuote(prog), at, FishQuote(c.word),
                           describe(c.description));
    }
    for (const FlagInfo& f : n.flag_infos) {
      // Fish adds the dashes itself, so the bare name and letter are passed here, unlike the words
      // in Node::flags.
      std::string spec = "-l " + FishQuote(f.name);
      if (f.shorthand != 0) spec += " -s " + FishQuote(std::string(1, f.shorthand));
      if (f.file) {
        // -r says a value is required, and -F brings file names back for this flag although the
        // script turns them off for the program as a whole.
        spec += " -r -F";
      } else if (!f.choices.empty()) {
        // -x requires a value and offers no files. The choices are joined unquoted and then quoted
        // once as a whole, because fish splits the -a string itself: json and yaml become -a 'json
        // yaml'.
        spec += " -x -a " + FishQuote(Words(f.choices, [](const std::string& c) { return c; }));
      } else if (f.takes_value) {
        // Any other value, such as free text or a number: fish knows that a word must follow but
        // has nothing to suggest. A boolean gets none of these options.
        spec += " -x";
      }
      lines += fmt::format("complete -c {} -n {} {}{}\n", FishQuote(prog), in, spec,
                           describe(f.description));
    }
  }

  // The order at the end of the script matters: earlier completions for the program are erased
  // before the new lines are added, so loading it again does not leave old entries behind. The
  // cached line is dropped too, as its state came from the old tables. Within one completion that
  // cache spares a new walk for every condition.
  return fmt::format(
      R"SCRIPT(# fish completion for {prog}
#
# The whole command tree is written into this script, so completing never
# runs {prog}. Load it with:  {prog} completion fish | source

# The sub-commands of a command.
function {fn}_commands
    switch $argv[1]
{commands}    end
end

# The flags known to take no value while the command is being found.
function {fn}_bools
    switch $argv[1]
{booleans}    end
end

# Prints the command that the words before the cursor lead to, then "args"
# when a word that names none of its sub-commands follows it, "value" when the
# word at the cursor is the value of a flag, and "ended" after "--".
function {fn}_state
    # Every condition asks this for the same line: answer once per line.
    set -l line (commandline -cp)
    if set -q {fn}_cache_line; and test "$line" = "${fn}_cache_line"
        printf '%s\n' ${fn}_cache_state
        return
    end
    set -l rest (commandline -opc)
    set -e rest[1]
    set -l cmdpath {prog_q}
    set -l bools
    set -l first 0
    set -l pending 0
    set -l ended 0
    set -l i 1
    while true
        set bools ({fn}_bools $cmdpath)
        set first 0
        set pending 0
        set ended 0
        set i 1
        while test $i -le (count $rest)
            set -l w $rest[$i]
            if test "x$w" = x--
                set ended 1
                break
            end
            if string match -qr -- '^(--[^=]*|-[^=])$' $w
                if not contains -- $w $bools
                    if test $i -lt (count $rest)
                        set i (math $i + 1)
                    else
                        set pending 1
                    end
                end
            else if test $first -eq 0; and string match -qr -- '^[^-]' $w
                set first $i
            end
            set i (math $i + 1)
        end
        test $first -ne 0; or break
        contains -- $rest[$first] ({fn}_commands $cmdpath); or break
        set cmdpath "$cmdpath $rest[$first]"
        set -e rest[$first]
    end
    set -l state $cmdpath
    test $first -ne 0; and set -a state args
    test $pending -ne 0; and set -a state value
    test $ended -ne 0; and set -a state ended
    set -g {fn}_cache_line $line
    set -g {fn}_cache_state $state
    printf '%s\n' $state
end

# The command is $argv[1] and the word at the cursor may name a sub-command.
function {fn}_at
    set -l state ({fn}_state)
    test "$state[1]" = "$argv[1]"; and test (count $state) -eq 1
end

# The command is $argv[1] and flags are still parsed.
function {fn}_in
    set -l state ({fn}_state)
    test "$state[1]" = "$argv[1]"; and not contains ended $state
end

set -e {fn}_cache_line
complete -c {prog_q} -e
complete -c {prog_q} -f
{lines})SCRIPT",
      fmt::arg("prog", prog), fmt::arg("prog_q", FishQuote(prog)), fmt::arg("fn", fn),
      fmt::arg("commands", commands), fmt::arg("booleans", booleans), fmt::arg("lines", lines));
}

// Fills five hashtables keyed by command path and walks them inside one script block. Comparisons
// use the case-sensitive operators, since -o and -O may be different flags. An element that
// reaches the cursor is not counted among the earlier words, because it is the one being
// completed.
std::string GenPowerShellCompletion(const Command& root, bool descriptions) {
  const std::string prog = root.name();
  const auto nodes = Tree(root);

  // Writes a flat list of name, description, name, description, which the script reads in steps of
  // two. An empty description is written as '' so the pairs stay in step.
  auto pairs = [](const std::vector<Described>& items) {
    std::string out;
    for (const Described& d : items) {
      if (!out.empty()) out += ", ";
      out += PsQuote(d.word) + ", " + PsQuote(d.description);
    }
    return out;
  };
  std::string commands, flags, booleans, files, choices;
  for (const Node& n : nodes) {
    // Every path gets an entry in all five tables, if need be an empty @(), so a lookup for any
    // path the walk reaches yields a list.
    const std::string key = "        " + PsQuote(n.path) + " = @(";
    commands += key + pairs(n.commands) + ")\n";
    flags += key + pairs(n.flags) + ")\n";
    booleans += key + Words(n.booleans, PsQuote, ", ") + ")\n";
    files += key + Words(n.files, PsQuote, ", ") + ")\n";
    // Flag word and its values joined by blanks, pair after pair.
    std::string sets;
    for (const std::string& entry : n.choices) {
      // A blank is always found, because MakeNode records an entry only for a flag with at least
      // one choice. "--format json yaml" is cut into '--format' and 'json yaml', and the script
      // splits the second part when it offers values.
      const std::size_t blank = entry.find(' ');
      if (!sets.empty()) sets += ", ";
      sets += PsQuote(entry.substr(0, blank)) + ", " + PsQuote(entry.substr(blank + 1));
    }
    choices += key + sets + ")\n";
  }
  // Braces are doubled for fmt here as well, including those of @{ }. The block $offerValues reads
  // $path from the scope that calls it, so it must be called only after the walk has settled on
  // the final path. The walk wraps its loops in @( ) so that a single result, or none, is still an
  // array.
  return fmt::format(
      R"SCRIPT(# powershell completion for {prog}
#
# The whole command tree is written into this script, so completing never
# runs {prog}. Load it with:
#     {prog} completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName {prog_q} -ScriptBlock {{
    param($WordToComplete, $CommandAst, $CursorPosition)

    $descriptions = {descriptions}
    # Name and description pairs, by command path.
    $commands = @{{
{commands}    }}
    $flags = @{{
{flags}    }}
    # Flags known to take no value while the command is being found.
    $bools = @{{
{booleans}    }}
    # Flags whose value is a file name.
    $files = @{{
{files}    }}
    # Flags whose value is one of a fixed set: the flag, then its values
    # joined by blanks.
    $choices = @{{
{choices}    }}
    # Offers the values of flag $flag that begin with $word, each after $prefix.
    $offerValues = {{
        param($flag, $prefix, $word)
        $sets = $choices[$path]
        for ($j = 0; $j -lt $sets.Count; $j += 2) {{
            if (-not ($sets[$j] -ceq $flag)) {{ continue }}
            foreach ($v in ($sets[$j + 1] -split ' ')) {{
                if ($v.StartsWith($word, [System.StringComparison]::Ordinal)) {{
                    [System.Management.Automation.CompletionResult]::new($prefix + $v, $v, [System.Management.Automation.CompletionResultType]::ParameterValue, $v)
                }}
            }}
        }}
    }}

    $words = @()
    $elements = @($CommandAst.CommandElements)
    for ($i = 1; $i -lt $elements.Count; $i++) {{
        $element = $elements[$i]
        if ($element.Extent.EndOffset -ge $CursorPosition) {{ break }}
        if ($element -is [System.Management.Automation.language.StringConstantExpressionAst]) {{
            $words += [string]$element.Value
        }} else {{
            $words += [string]$element.Extent.Text
        }}
    }}
    if ($null -eq $WordToComplete) {{ $WordToComplete = '' }}

    $path = {prog_q}
    while ($true) {{
        $known = $bools[$path]
        $first = -1
        $pending = $null
        $ended = $false
        for ($i = 0; $i -lt $words.Count; $i++) {{
            $w = $words[$i]
            if ($w -ceq '--') {{
                $ended = $true
                break
            }}
            if (($w.StartsWith('--') -or ($w.Length -eq 2 -and $w.StartsWith('-'))) -and -not $w.Contains('=')) {{
                if ($known -ccontains $w) {{ continue }}
                if ($i + 1 -lt $words.Count) {{ $i++ }} else {{ $pending = $w }}
            }} elseif ($w.Length -gt 0 -and -not $w.StartsWith('-') -and $first -lt 0) {{
                $first = $i
            }}
        }}
        if ($first -lt 0) {{ break }}
        $pairs = $commands[$path]
        $names = @(for ($j = 0; $j -lt $pairs.Count; $j += 2) {{ $pairs[$j] }})
        if (-not ($names -ccontains $words[$first])) {{ break }}
        $path = $path + ' ' + $words[$first]
        $words = @(for ($j = 0; $j -lt $words.Count; $j++) {{ if ($j -ne $first) {{ $words[$j] }} }})
    }}

    if ($ended) {{ return }}
    $fileFlags = $files[$path]
    if ($null -ne $pending) {{
        if ($fileFlags -ccontains $pending) {{
            [System.Management.Automation.CompletionCompleters]::CompleteFilename($WordToComplete)
        }} else {{
            & $offerValues $pending '' $WordToComplete
        }}
        return
    }}
    if ($WordToComplete.StartsWith('-')) {{
        $eq = $WordToComplete.IndexOf('=')
        if ($eq -ge 0) {{
            $flag = $WordToComplete.Substring(0, $eq)
            if ($fileFlags -ccontains $flag) {{
                foreach ($r in [System.Management.Automation.CompletionCompleters]::CompleteFilename($WordToComplete.Substring($eq + 1))) {{
                    [System.Management.Automation.CompletionResult]::new($flag + '=' + $r.CompletionText, $r.ListItemText, $r.ResultType, $r.ToolTip)
                }}
            }} else {{
                & $offerValues $flag ($flag + '=') $WordToComplete.Substring($eq + 1)
            }}
            return
        }}
        $pairs = $flags[$path]
        $type = [System.Management.Automation.CompletionResultType]::ParameterName
    }} else {{
        if ($first -ge 0) {{ return }}
        $pairs = $commands[$path]
        $type = [System.Management.Automation.CompletionResultType]::ParameterValue
    }}
    for ($j = 0; $j -lt $pairs.Count; $j += 2) {{
        $name = $pairs[$j]
        if (-not $name.StartsWith($WordToComplete, [System.StringComparison]::Ordinal)) {{ continue }}
        $tip = $name
        if ($descriptions -and $pairs[$j + 1]) {{ $tip = $pairs[$j + 1] }}
        [System.Management.Automation.CompletionResult]::new($name, $name, $type, $tip)
    }}
}}
)SCRIPT",
      fmt::arg("prog", prog), fmt::arg("prog_q", PsQuote(prog)), fmt::arg("commands", commands),
      fmt::arg("flags", flags), fmt::arg("booleans", booleans), fmt::arg("files", files),
      fmt::arg("choices", choices), fmt::arg("descriptions", descriptions ? "$true" : "$false"));
}

}  // namespace kavrel::cli
