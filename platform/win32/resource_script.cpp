/*
 * Reads the text of a Windows resource script and collects its dialogs as DialogTemplate records.
 * Reader cuts the text into tokens and turns words into numbers through a table of #define names,
 * which ScriptParser fills from the script and its quoted headers as it goes. A name must
 * therefore be defined before it is used as a number. The parser handles one statement at a time,
 * keeps the dialogs and skips the other resources. The first error stops it, and the message names
 * the line the reader had reached.
 */
#include "win32/resource_script.h"

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

namespace tq58::sim::win32 {

namespace {

// Style names the reader knows, with their Windows values.
const std::map<std::string, uint32_t> &styleNames()
{
    // Looked up by exact, case-sensitive name. Some entries combine others: WS_CAPTION is
    // WS_BORDER and WS_DLGFRAME together, so "NOT WS_CAPTION" clears both. Zero entries such as
    // BS_PUSHBUTTON are accepted as names but change no bits.
    static const std::map<std::string, uint32_t> names = {
        {"WS_OVERLAPPED", 0x00000000}, {"WS_POPUP", 0x80000000},      {"WS_CHILD", 0x40000000},
        {"WS_MINIMIZE", 0x20000000},   {"WS_VISIBLE", 0x10000000},    {"WS_DISABLED", 0x08000000},
        {"WS_CLIPSIBLINGS", 0x04000000}, {"WS_CLIPCHILDREN", 0x02000000}, {"WS_CAPTION", 0x00C00000},
        {"WS_BORDER", 0x00800000},     {"WS_DLGFRAME", 0x00400000},   {"WS_VSCROLL", 0x00200000},
        {"WS_HSCROLL", 0x00100000},    {"WS_SYSMENU", 0x00080000},    {"WS_THICKFRAME", 0x00040000},
        {"WS_GROUP", 0x00020000},      {"WS_TABSTOP", 0x00010000},    {"DS_ABSALIGN", 0x01},
        {"DS_SYSMODAL", 0x02},         {"DS_3DLOOK", 0x04},           {"DS_FIXEDSYS", 0x08},
        {"DS_NOFAILCREATE", 0x10},     {"DS_LOCALEDIT", 0x20},        {"DS_SETFONT", 0x40},
        {"DS_MODALFRAME", 0x80},       {"DS_NOIDLEMSG", 0x100},       {"DS_SETFOREGROUND", 0x200},
        {"DS_CONTROL", 0x400},         {"DS_CENTER", 0x800},          {"DS_CENTERMOUSE", 0x1000},
        {"DS_CONTEXTHELP", 0x2000},    {"BS_PUSHBUTTON", 0x0},        {"BS_DEFPUSHBUTTON", 0x1},
        {"BS_CHECKBOX", 0x2},          {"BS_AUTOCHECKBOX", 0x3},      {"BS_GROUPBOX", 0x7},
        {"SS_LEFT", 0x0},              {"SS_CENTER", 0x1},            {"SS_RIGHT", 0x2},
        {"SS_NOPREFIX", 0x80},
    };
    return names;
}

// The default kind, End, is what the reader returns once the text is used up. A Number keeps its
// source word in text, so messages can show it as written.
struct Token {
    enum Kind { Word, Number, String, Comma, Bar, End } kind = End;
    std::string text;
    long long number = 0;
};

// Holds references to the text and the defines, so both must outlive it. Defines are looked up
// when a token is read, which lets the parser add names between two tokens.
class Reader {
public:
    Reader(const std::string &text, std::map<std::string, std::string> &defines) : text_(text), defines_(defines) {}

    Token next()
    {
        skipBlanks();
        Token token;
        if (position_ >= text_.size())
            return token;
        char c = text_[position_];
        if (c == ',') {
            ++position_;
            token.kind = Token::Comma;
        } else if (c == '|') {
            ++position_;
            token.kind = Token::Bar;
        } else if (c == '"') {
            token.kind = Token::String;
            ++position_;
            // A doubled quote stands for one quote: "say ""hi""" gives say "hi". Backslashes are
            // kept as ordinary characters, and a string without an end runs to the end of the
            // text.
            while (position_ < text_.size()) {
                char d = text_[position_++];
                if (d == '"') {
                    if (position_ < text_.size() && text_[position_] == '"') {
                        token.text.push_back('"');
                        ++position_;
                        continue;
                    }
                    break;
                }
                token.text.push_back(d);
            }
        } else {
            // The first character is no blank, comma, bar or quote, so the word has at least one
            // character and the reader moves forward. Braces do not end a word, so they need
            // blanks around them to be seen as BEGIN and END.
            std::size_t start = position_;
            while (position_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[position_])) &&
                   text_[position_] != ',' && text_[position_] != '|' && text_[position_] != '"')
                ++position_;
            token.text = text_.substr(start, position_ - start);
            token.kind = Token::Word;
            resolveNumber(token);
        }
        return token;
    }

    // Reads a token and puts the position back, so it can be called repeatedly. The position is
    // the only state that next changes.
    Token peek()
    {
        std::size_t saved = position_;
        Token token = next();
        position_ = saved;
        return token;
    }

    // The rest of the current line (for preprocessor lines and skipped statements).
    std::string restOfLine()
    {
        std::size_t end = text_.find('\n', position_);
        if (end == std::string::npos)
            end = text_.size();
        std::string line = text_.substr(position_, end - position_);
        // Stops on the line break and not after it, so a second call on the same line returns an
        // empty string and does not swallow the next line.
        position_ = end;
        return line;
    }

    // Looks back over spaces and tabs, so an indented directive counts as well. The position must
    // already be on the token, which the atEnd call in parse sees to.
    bool atLineStart() const
    {
        std::size_t at = position_;
        while (at > 0 && (text_[at - 1] == ' ' || text_[at - 1] == '\t'))
            --at;
        return at == 0 || text_[at - 1] == '\n';
    }

    // Moves past blanks and comments as a side effect. A text whose remainder is just comments is
    // therefore at its end.
    bool atEnd()
    {
        skipBlanks();
        return position_ >= text_.size();
    }

    // Counts from the start of the text at each call, which is affordable because parse asks for
    // it just once, on an error.
    std::size_t line() const
    {
        std::size_t count = 1;
        for (std::size_t index = 0; index < position_ && index < text_.size(); ++index)
            count += text_[index] == '\n';
        return count;
    }

private:
    void skipBlanks()
    {
        while (position_ < text_.size()) {
            char c = text_[position_];
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++position_;
            } else if (text_.compare(position_, 2, "//") == 0) {
                // Stops at the line break, which the next turn of the loop takes as a blank. An
                // open block comment, below, runs to the end of the text.
                while (position_ < text_.size() && text_[position_] != '\n')
                    ++position_;
            } else if (text_.compare(position_, 2, "/*") == 0) {
                std::size_t end = text_.find("*/", position_ + 2);
                position_ = end == std::string::npos ? text_.size() : end + 2;
            } else {
                break;
            }
        }
    }

    // Makes a Number of a word that is a number or a define leading to one. A word that does not
    // resolve stays a Word, so keywords and style names pass through here unharmed.
    void resolveNumber(Token &token)
    {
        std::string value = token.text;
        // Follows defines that name other defines: with A defined as B and B as 5, A gives 5. The
        // limit of 8 steps ends a circle of names.
        for (int depth = 0; depth < 8; ++depth) {
            auto defined = defines_.find(value);
            if (defined == defines_.end())
                break;
            value = defined->second;
        }
        std::string digits = value;
        // Drops C suffixes, so 0x10L is read as 0x10.
        while (!digits.empty() && (digits.back() == 'L' || digits.back() == 'l' || digits.back() == 'U'))
            digits.pop_back();
        if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits[0])) || digits[0] == '-'))
            return;
        try {
            std::size_t used = 0;
            // Base 0 lets the prefix decide: 0x10 is 16, 010 is 8 and 10 is ten.
            long long number = std::stoll(digits, &used, 0);
            // The whole word must be used up, so 12abc stays a Word. The catch below does the same
            // for a lone minus sign and for numbers too large for long long.
            if (used == digits.size()) {
                token.kind = Token::Number;
                token.number = number;
            }
        } catch (...) {
        }
    }

    const std::string &text_;
    std::map<std::string, std::string> &defines_;
    std::size_t position_ = 0;
};

// Takes the first word after each name as its value. A define without a value, such as an include
// guard, is skipped. Conditional lines and nested includes are not followed, and a later define of
// the same name replaces the earlier one.
bool readDefines(const std::string &text, std::map<std::string, std::string> &defines)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string directive, name, value;
        words >> directive >> name >> value;
        if (directive == "#define" && !name.empty() && !value.empty())
            defines[name] = value;
    }
    return true;
}

class ScriptParser {
public:
    ScriptParser(const std::string &text, std::map<std::string, std::string> &defines, const std::string &directory)
        : reader_(text, defines), defines_(defines), directory_(directory)
    {
    }

    // Dialogs read before an error stay in the vector, so a caller that gets false may still find
    // some there.
    bool parse(std::vector<DialogTemplate> &dialogs, std::string *error)
    {
        while (!reader_.atEnd()) {
            if (!statement(dialogs)) {
                if (error != nullptr)
                    *error = "line " + std::to_string(reader_.line()) + ": " + problem_;
                return false;
            }
        }
        return true;
    }

private:
    // Returns false so that a parsing method can record its message and give up in one return
    // statement.
    bool fail(const std::string &problem)
    {
        problem_ = problem;
        return false;
    }

    bool number(long long &value)
    {
        Token token = reader_.next();
        if (token.kind != Token::Number)
            return fail("a number was expected, not '" + token.text + "'");
        value = token.number;
        return true;
    }

    bool comma()
    {
        if (reader_.next().kind != Token::Comma)
            return fail("',' was expected");
        return true;
    }

    bool numberAfterComma(int &value)
    {
        long long number = 0;
        // The local variable hides the method of the same name, hence this->.
        if (!comma() || !this->number(number))
            return false;
        value = static_cast<int>(number);
        return true;
    }

    // A '|'-joined style expression over `style`; "NOT name" clears bits.
    bool styleExpression(uint32_t &style)
    {
        // Reads operands until no bar follows. NOT holds for the one operand after it, and
        // operands apply from left to right: starting from 0x50010000, "NOT WS_TABSTOP" leaves
        // 0x50000000.
        for (;;) {
            Token token = reader_.next();
            bool clear = false;
            if (token.kind == Token::Word && token.text == "NOT") {
                clear = true;
                token = reader_.next();
            }
            uint32_t value = 0;
            if (token.kind == Token::Number) {
                value = static_cast<uint32_t>(token.number);
            } else if (token.kind == Token::Word && styleNames().count(token.text)) {
                value = styleNames().at(token.text);
            } else {
                return fail("unknown style '" + token.text + "'");
            }
            style = clear ? (style & ~value) : (style | value);
            // Peeks, because the token after the expression, often a comma, belongs to the caller.
            if (reader_.peek().kind != Token::Bar)
                return true;
            reader_.next();
        }
    }

    bool preprocessor()
    {
        // The statement was just peeked at, so the line still begins with its directive.
        // Directives other than #define and #include are passed over, which means both branches of
        // an #if are read.
        std::string line = reader_.restOfLine();
        std::istringstream words(line);
        std::string directive;
        words >> directive;
        if (directive == "#define") {
            std::string name, value;
            words >> name >> value;
            if (!name.empty() && !value.empty())
                defines_[name] = value;
        } else if (directive == "#include") {
            std::string file;
            words >> file;
            // Only project headers matter: the identifiers come from them.
            if (file.size() > 2 && file.front() == '"') {
                // The name is cut out of its quotes and taken relative to the script's directory.
                // An include in angle brackets never gets here.
                std::ifstream input(directory_ + "/" + file.substr(1, file.size() - 2));
                if (!input)
                    return fail("cannot read " + file);
                std::stringstream content;
                content << input.rdbuf();
                readDefines(content.str(), defines_);
            }
        }
        return true;
    }

    // Reads a dialog after its id and type: position, optional statements in any order, then the
    // block of controls.
    bool dialog(long long id, bool extended, std::vector<DialogTemplate> &dialogs)
    {
        DialogTemplate dialog;
        dialog.id = static_cast<int>(id);
        // Optional memory flags before the position.
        while (reader_.peek().kind == Token::Word)
            reader_.next();
        long long x = 0;
        if (!number(x) || !numberAfterComma(dialog.y) || !numberAfterComma(dialog.width) ||
            !numberAfterComma(dialog.height))
            return false;
        dialog.x = static_cast<int>(x);
        // DIALOGEX may carry a help id after the height. It is read to keep the tokens in step and
        // then dropped.
        if (extended && reader_.peek().kind == Token::Comma) {
            int help = 0;
            if (!numberAfterComma(help))
                return false;
        }
        // Kept apart from the style value, because STYLE 0 is a given style and must not bring in
        // the defaults.
        bool hasStyle = false;
        for (;;) {
            Token token = reader_.next();
            if (token.kind != Token::Word)
                return fail("a dialog statement was expected");
            if (token.text == "STYLE") {
                if (!styleExpression(dialog.style))
                    return false;
                hasStyle = true;
            } else if (token.text == "EXSTYLE") {
                if (!styleExpression(dialog.exStyle))
                    return false;
            } else if (token.text == "CAPTION") {
                Token caption = reader_.next();
                if (caption.kind != Token::String)
                    return fail("CAPTION needs a text");
                dialog.caption = caption.text;
            } else if (token.text == "FONT") {
                long long size = 0;
                if (!number(size) || !comma())
                    return false;
                Token name = reader_.next();
                if (name.kind != Token::String)
                    return fail("FONT needs a name");
                dialog.fontPointSize = static_cast<int>(size);
                dialog.fontName = name.text;
                // Passes over the weight, italic and character set that a DIALOGEX font may add
                // after the name.
                reader_.restOfLine();
            } else if (token.text == "LANGUAGE") {
                reader_.restOfLine();
            } else if (token.text == "BEGIN" || token.text == "{") {
                break;
            } else {
                return fail("unknown dialog statement '" + token.text + "'");
            }
        }
        // The resource compiler sets DS_SETFONT for a dialog with a FONT.
        if (!dialog.fontName.empty())
            dialog.style |= 0x40;
        // Without a STYLE the dialog gets these bits, 0x80880000 together. With a FONT statement
        // as well, the bits added make 0x80880040.
        if (!hasStyle)
            dialog.style |= 0x80000000 | 0x00800000 | 0x00080000; // WS_POPUP | WS_BORDER | WS_SYSMENU
        if (!controls(dialog))
            return false;
        // Added once its block has been read to the end, so a dialog that fails halfway is not
        // left in the list.
        dialogs.push_back(std::move(dialog));
        return true;
    }

    // Reads controls up to the closing END. CONTROL gives id, class and style before the position,
    // while the short forms give the position first and then an optional style.
    bool controls(DialogTemplate &dialog)
    {
        for (;;) {
            Token token = reader_.next();
            if (token.kind != Token::Word)
                return fail("a control was expected");
            if (token.text == "END" || token.text == "}")
                return true;
            DialogControlTemplate control;
            constexpr uint32_t base = 0x40000000 | 0x10000000; // WS_CHILD | WS_VISIBLE
            uint32_t defaultStyle = 0;
            bool generic = token.text == "CONTROL";
            if (token.text == "PUSHBUTTON") {
                control.className = "Button";
                // The short forms bring their class and starting style. A PUSHBUTTON begins at
                // 0x50010000, which is child, visible and tab stop, and a DEFPUSHBUTTON at
                // 0x50010001.
                defaultStyle = base | 0x00010000 | 0x0;
            } else if (token.text == "DEFPUSHBUTTON") {
                control.className = "Button";
                defaultStyle = base | 0x00010000 | 0x1;
            } else if (token.text == "LTEXT" || token.text == "CTEXT" || token.text == "RTEXT") {
                control.className = "Static";
                // Text controls begin a group instead of being a tab stop, and the low bits hold
                // the alignment: CTEXT gives 0x50020001.
                defaultStyle = base | 0x00020000 | (token.text == "CTEXT" ? 1u : token.text == "RTEXT" ? 2u : 0u);
            } else if (!generic) {
                return fail("unknown control '" + token.text + "'");
            }
            Token text = reader_.next();
            if (text.kind != Token::String)
                return fail("a control text was expected");
            control.text = text.text;
            if (!numberAfterComma(control.id))
                return false;
            if (generic) {
                if (!comma())
                    return false;
                Token className = reader_.next();
                // The class may be quoted or bare, so both "Button" and Button are taken.
                if (className.kind != Token::String && className.kind != Token::Word)
                    return fail("a control class was expected");
                control.className = className.text;
                uint32_t style = 0;
                if (!comma() || !styleExpression(style))
                    return false;
                control.style = base | style;
            }
            if (!numberAfterComma(control.x) || !numberAfterComma(control.y) || !numberAfterComma(control.width) ||
                !numberAfterComma(control.height))
                return false;
            if (!generic) {
                // Set before the optional expression is read, so that the expression works on the
                // defaults and a NOT can take one of them away.
                control.style = defaultStyle;
                if (reader_.peek().kind == Token::Comma) {
                    reader_.next();
                    if (!styleExpression(control.style))
                        return false;
                }
            }
            // One more comma brings the extended style. It goes through the same name table, so a
            // name missing there must be a define or a plain number.
            if (reader_.peek().kind == Token::Comma) {
                reader_.next();
                if (!styleExpression(control.exStyle))
                    return false;
            }
            dialog.controls.push_back(std::move(control));
        }
    }

    // Skips a statement whose block follows it: everything up to BEGIN, then
    // the block with its nested blocks.
    bool skipBlockStatement()
    {
        int depth = 0;
        for (;;) {
            // At the end of the text next returns End tokens without limit, so this test is what
            // ends the loop for an unclosed block.
            if (reader_.atEnd())
                return fail("a block does not end");
            Token token = reader_.next();
            // Quoted text is passed over here, so a menu item or string that reads "END" does not
            // close the block.
            if (token.kind != Token::Word)
                continue;
            if (token.text == "BEGIN" || token.text == "{") {
                // An END before the first BEGIN is ignored. With a popup inside a menu the depth
                // goes 1, 2, 1, 0, and the statement ends at 0.
                ++depth;
            } else if ((token.text == "END" || token.text == "}") && depth > 0) {
                if (--depth == 0)
                    return true;
            }
        }
    }

    // Chooses by the first two tokens. The second is peeked at and left in place, because the
    // one-line case must not read beyond its own line.
    bool statement(std::vector<DialogTemplate> &dialogs)
    {
        if (reader_.atLineStart() && reader_.peek().text.rfind("#", 0) == 0)
            return preprocessor();
        Token first = reader_.next();
        if (first.kind == Token::Word && first.text == "LANGUAGE") {
            reader_.restOfLine();
            return true;
        }
        Token type = reader_.peek();
        // The id must have resolved to a number, either written out or through a define read
        // earlier.
        if (first.kind == Token::Number && type.kind == Token::Word &&
            (type.text == "DIALOG" || type.text == "DIALOGEX")) {
            reader_.next();
            return dialog(first.number, type.text == "DIALOGEX", dialogs);
        }
        // STRINGTABLE has no id and so stands first, while the other block resources name their
        // type after the id.
        if (first.text == "STRINGTABLE" ||
            (type.kind == Token::Word && (type.text == "VERSIONINFO" || type.text == "MENU" ||
                                          type.text == "MENUEX" || type.text == "ACCELERATORS")))
            return skipBlockStatement();
        // A one-line statement, such as a resource taken from a file.
        reader_.restOfLine();
        return true;
    }

    Reader reader_;
    // The same map the reader resolves words with, so a #define takes effect from the next token
    // on.
    std::map<std::string, std::string> &defines_;
    std::string directory_;
    std::string problem_;
};

} // namespace

bool parseResourceScript(const std::string &text, const std::string &includeDirectory,
                         std::vector<DialogTemplate> &dialogs, std::string *error)
{
    // Lives as long as the parser that refers to it and starts empty for each script, so names do
    // not carry over from one script to the next.
    std::map<std::string, std::string> defines;
    ScriptParser parser(text, defines, includeDirectory);
    return parser.parse(dialogs, error);
}

bool loadResourceScript(const std::string &path, std::vector<DialogTemplate> &dialogs, std::string *error)
{
    std::ifstream input(path);
    if (!input) {
        if (error != nullptr)
            *error = "cannot read " + path;
        return false;
    }
    std::stringstream content;
    content << input.rdbuf();
    // Includes are looked for beside the script: res/app.rc gives res, and a bare app.rc gives the
    // current directory. Only a forward slash is taken as a separator.
    std::size_t slash = path.find_last_of('/');
    std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    return parseResourceScript(content.str(), directory, dialogs, error);
}

} // namespace tq58::sim::win32
