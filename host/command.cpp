/*
 * Turns one line of text into a Command, or into a reason why it is not one. parseCommand calls
 * parseWords, which has splitWords cut the line into words and then reads them from left to right
 * through a Words cursor, verb first. Each verb's branch fills the fields it needs and ends by
 * checking that no word is left over. Only the form is checked here; whether a module, class or
 * object exists is not looked at. The words keep a quoted mark, which is how a value such as "as"
 * is told from the keyword.
 */
#include "command.h"

#include "hostwire.h"

namespace {

// In milliseconds this is 86,400,000, which fits in an int; parseDuration relies on that when it
// narrows its result.
constexpr qint64 MaxDurationMs = 24 * 3600 * 1000;

// Walks the words of a line; keywords match only unquoted words.
class Words
{
public:
    explicit Words(const QVector<Word> &words)
        : m_words(words)
    { }

    bool atEnd() const { return m_pos >= m_words.size(); }
    // Neither peek nor take checks the end, so a caller must first ask atEnd or remaining.
    // takeKeyword checks for itself and moves on only when the word matches.
    const Word &peek() const { return m_words.at(m_pos); }
    Word take() { return m_words.at(m_pos++); }
    bool takeKeyword(const char *keyword)
    {
        if (atEnd() || peek().quoted || peek().text != QLatin1String(keyword))
            return false;
        ++m_pos;
        return true;
    }
    int remaining() const { return m_words.size() - m_pos; }

private:
    // A reference, not a copy: the vector must outlive this object and stay unchanged while it is
    // being walked.
    const QVector<Word> &m_words;
    int m_pos = 0;
};

bool validAlias(const QString &alias)
{
    if (alias.isEmpty() || alias.startsWith(QLatin1Char('#')) || alias.contains(QLatin1Char(':')))
        return false;
    // "module" names the module's own objects; "m2.x" a component of module m2.
    if (alias == QLatin1String("module") || isModuleName(alias.section(QLatin1Char('.'), 0, 0)))
        return false;
    // "12" would be taken for a component id wherever a component is named, so it is refused;
    // "12a" does not read as a number and passes.
    bool numeric = false;
    alias.toUInt(&numeric);
    return !numeric;
}

// "portA", "inValue:max", "name:text1", "x:7"; a quoted word is a plain name.
void splitObject(const Word &word, QString *object, quint32 *selector)
{
    *object = word.text;
    *selector = HostWire::SelectValue;
    if (word.quoted)
        return;
    // The last colon counts, and only if a selector follows it: "a:b:max" gives object "a:b" with
    // selector max, while "a:b" stays whole if "b" is no selector. A colon in first place never
    // splits, as the object name would be empty.
    const int colon = word.text.lastIndexOf(QLatin1Char(':'));
    quint32 s = 0;
    if (colon > 0 && HostWire::parseSelector(word.text.mid(colon + 1), &s)) {
        *object = word.text.left(colon);
        *selector = s;
    }
}

} // namespace

// Goes through the line once, with i on the next character not yet read. A blank line gives no
// words and succeeds, and "" gives one empty quoted word. A quote opens a quoted word only at its
// start; inside an unquoted word it is an ordinary character, so a"b is one word of three
// characters. After a failure the words found so far are still in the list, and the caller must
// not use them.
bool splitWords(const QString &line, QVector<Word> *words, QString *error)
{
    words->clear();
    int i = 0;
    const int n = line.size();
    while (i < n) {
        if (line.at(i).isSpace()) {
            ++i;
            continue;
        }
        Word word;
        if (line.at(i) == QLatin1Char('"')) {
            word.quoted = true;
            ++i;
            bool closed = false;
            while (i < n) {
                const QChar c = line.at(i++);
                if (c == QLatin1Char('"')) {
                    closed = true;
                    break;
                }
                // A backslash followed by n gives a line break, and before any other character it
                // gives that character. With nothing after it, the backslash is kept as text, and
                // the word then fails as not closed.
                if (c == QLatin1Char('\\') && i < n) {
                    const QChar e = line.at(i++);
                    word.text += e == QLatin1Char('n') ? QChar(QLatin1Char('\n')) : e;
                    continue;
                }
                word.text += c;
            }
            if (!closed) {
                *error = QStringLiteral("a quote is not closed");
                return false;
            }
            // Without this check, "ab"cd would quietly become two words, ab and cd, and the second
            // would be read as the next argument.
            if (i < n && !line.at(i).isSpace()) {
                *error = QStringLiteral("a closing quote must end its word");
                return false;
            }
        } else {
            while (i < n && !line.at(i).isSpace())
                word.text += line.at(i++);
        }
        words->append(word);
    }
    return true;
}

// True for m followed by a decimal number without a leading zero: "m1" and "m10" pass, "m", "m0"
// and "m01" do not. The length is tested first because at(1) needs a second character. Digits are
// compared by code, so digits of other scripts do not count.
bool isModuleName(const QString &text)
{
    if (text.size() < 2 || text.at(0) != QLatin1Char('m') || text.at(1) == QLatin1Char('0'))
        return false;
    for (int i = 1; i < text.size(); ++i) {
        const ushort c = text.at(i).unicode();
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

bool parseDuration(const QString &text, int *ms)
{
    QString digits = text;
    qint64 scale = 1;
    // "ms" has to be tried before "s", as "250ms" ends with both; the other way round would leave
    // "250m", which is no number.
    if (digits.endsWith(QLatin1String("ms"))) {
        digits.chop(2);
    } else if (digits.endsWith(QLatin1Char('s'))) {
        digits.chop(1);
        scale = 1000;
    }
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok);
    // The limit is divided instead of the value multiplied, so a huge number cannot overflow. "2s"
    // has scale 1000, 2 is below 86400, and the result is 2000; "86401s" is refused. A bare "s"
    // leaves no digits and fails in the conversion.
    if (!ok || value < 0 || value > MaxDurationMs / scale)
        return false;
    *ms = int(value * scale);
    return true;
}

namespace {

// Returns true with kind None for a blank line or a comment, and false with *error set for a bad
// one. On failure the command may be half filled; parseCommand clears it.
bool parseWords(const QString &line, Command *command, QString *error)
{
    *command = Command();
    // Stored before anything can fail, so that even a line that does not parse can be shown with
    // its error.
    command->line = line.trimmed();
    if (command->line.isEmpty() || command->line.startsWith(QLatin1Char('#')))
        return true;

    QVector<Word> list;
    if (!splitWords(command->line, &list, error))
        return false;
    Words words(list);
    // There is at least one word here: the trimmed line is not empty, and splitWords either finds
    // a word in it or fails.
    const Word verb = words.take();
    const QString name = verb.text;

    // This helper and usage return false, so that a branch can set the reason and leave in one
    // statement; finish, takeType and takeTimeout give true when all is well and can be chained
    // with &&.
    auto fail = [&](const QString &reason) {
        *error = reason;
        return false;
    };
    auto usage = [&](const char *form) {
        return fail(QStringLiteral("usage: %1").arg(QLatin1String(form)));
    };
    auto finish = [&](const char *form) {
        return words.atEnd() ? true : usage(form);
    };
    // Takes "as <type>" if it comes next; without it hasType stays false, and the type is left to
    // be chosen from the object's kind when the command runs.
    auto takeType = [&](const char *form) {
        if (!words.takeKeyword("as"))
            return true;
        if (words.atEnd())
            return usage(form);
        const Word w = words.take();
        if (!TypedValue::parseType(w.text, &command->type))
            return fail(QStringLiteral("unknown type '%1' (bool, int, uint, float, text, hex)")
                            .arg(w.text));
        command->hasType = true;
        return true;
    };
    // An absent timeout leaves timeoutMs at -1, the mark for the default. Since it is the last
    // part of its commands, whatever word stands here must be a duration.
    auto takeTimeout = [&](const char *form) {
        if (words.atEnd())
            return true;
        const Word w = words.take();
        if (w.quoted || !parseDuration(w.text, &command->timeoutMs))
            return usage(form);
        return true;
    };

    if (verb.quoted)
        return fail(QStringLiteral("unknown command \"%1\"; try 'help'").arg(name));

    if (name == QLatin1String("help")) {
        command->kind = Command::Help;
        return finish("help");
    }
    if (name == QLatin1String("classes")) {
        command->kind = Command::Classes;
        if (!words.atEnd())
            command->target = words.take().text;
        return finish("classes [<class>]");
    }
    if (name == QLatin1String("components")) {
        command->kind = Command::Components;
        if (!words.atEnd())
            command->target = words.take().text;
        return finish("components [<component>]");
    }
    if (name == QLatin1String("create")) {
        const char form[] = "create <class> [as <alias>] [name <text>]";
        command->kind = Command::Create;
        if (words.atEnd())
            return usage(form);
        command->target = words.take().text;
        // The two options may come in either order, and the last one wins if one is repeated. An
        // option word with nothing after it is consumed by takeKeyword, after which no branch
        // matches and the usage is shown.
        while (!words.atEnd()) {
            if (words.takeKeyword("as") && !words.atEnd()) {
                command->alias = words.take().text;
                if (!validAlias(command->alias))
                    return fail(QStringLiteral("'%1' cannot be an alias: it must not be a "
                                               "number, start with # or a module name and a "
                                               "dot, hold a colon, or be 'module'")
                                    .arg(command->alias));
            } else if (words.takeKeyword("name") && !words.atEnd()) {
                command->instanceName = words.take().text;
                command->hasInstanceName = true;
            } else {
                return usage(form);
            }
        }
        return true;
    }
    if (name == QLatin1String("destroy")) {
        command->kind = Command::Destroy;
        if (words.remaining() != 1)
            return usage("destroy <component>");
        command->target = words.take().text;
        return true;
    }
    if (name == QLatin1String("set")) {
        const char form[] = "set <component> <object>[:<selector>] <value> [as <type>]";
        command->kind = Command::Set;
        if (words.remaining() < 2)
            return usage(form);
        const Word target = words.take();
        // Both words are kept whole, because the message about a missing value repeats the object
        // with its selector as it was typed.
        const Word object = words.take();
        command->target = target.text;
        splitObject(object, &command->object, &command->selector);
        // "set m inValue" and "set m inValue as float" lack only the value.
        if (words.atEnd() || (words.remaining() == 2 && words.takeKeyword("as")))
            return fail(QStringLiteral("set %1 %2: no value given").arg(target.text, object.text));
        command->value = words.take().text;
        return takeType(form) && finish(form);
    }
    if (name == QLatin1String("get")) {
        const char form[] = "get <component> <object>[:<selector>] [as <type>]";
        command->kind = Command::Get;
        if (words.remaining() < 2)
            return usage(form);
        command->target = words.take().text;
        splitObject(words.take(), &command->object, &command->selector);
        return takeType(form) && finish(form);
    }
    if (name == QLatin1String("wait") || name == QLatin1String("wait-value")) {
        const bool value = name == QLatin1String("wait-value");
        const char *form = value
            ? "wait-value <component> <object> <op> <value> [as <type>] [<timeout>]"
            : "wait <component> <object> [<op> <value>] [as <type>] [<timeout>]";
        command->kind = value ? Command::WaitValue : Command::Wait;
        if (words.remaining() < 2)
            return usage(form);
        command->target = words.take().text;
        command->object = words.take().text;
        // In "wait c o 500" the third word is no operator, so op stays Any and 500 is left for
        // takeTimeout. A quoted operator is not taken as one, and wait-value, which needs a
        // comparison, then shows its usage.
        if (!words.atEnd() && !words.peek().quoted
            && TypedValue::parseCompare(words.peek().text, &command->op)) {
            words.take();
            if (words.atEnd())
                return usage(form);
            command->value = words.take().text;
        } else if (value) {
            return usage(form);
        }
        return takeType(form) && takeTimeout(form) && finish(form);
    }
    if (name == QLatin1String("wait-module")) {
        command->kind = Command::WaitModule;
        return takeTimeout("wait-module [<timeout>]") && finish("wait-module [<timeout>]");
    }
    if (name == QLatin1String("wait-modules")) {
        const char form[] = "wait-modules <count> [<timeout>]";
        command->kind = Command::WaitModules;
        if (words.atEnd())
            return usage(form);
        bool ok = false;
        command->count = words.take().text.toInt(&ok);
        // toInt reports both text and overflow through ok. A count of 0 would be met before any
        // module had come, so 1 is the least.
        if (!ok || command->count < 1 || command->count > 9999)
            return usage(form);
        return takeTimeout(form) && finish(form);
    }
    if (name == QLatin1String("modules")) {
        command->kind = Command::Modules;
        return finish("modules");
    }
    if (name == QLatin1String("use")) {
        command->kind = Command::Use;
        if (words.remaining() != 1)
            return usage("use <module>|none");
        command->target = words.take().text;
        return true;
    }
    if (name == QLatin1String("watch")) {
        command->kind = Command::Watch;
        if (words.takeKeyword("on"))
            command->on = true;
        else if (words.takeKeyword("off"))
            command->on = false;
        else
            return usage("watch on|off");
        return finish("watch on|off");
    }
    if (name == QLatin1String("ping")) {
        command->kind = Command::Ping;
        if (!words.atEnd())
            command->target = words.take().text;
        return finish("ping [<module>]");
    }
    if (name == QLatin1String("sleep")) {
        command->kind = Command::Sleep;
        // The number of words is checked first, as take must not be called at the end; || stops
        // there when it is wrong.
        if (words.remaining() != 1 || !parseDuration(words.take().text, &command->timeoutMs))
            return usage("sleep <duration>");
        return true;
    }
    if (name == QLatin1String("echo")) {
        command->kind = Command::Echo;
        // Taken from the line and not from the words, so blanks and quotes inside the text are
        // printed as typed. The verb was unquoted and the line trimmed, so the text starts after
        // exactly four characters.
        command->text = command->line.mid(4).trimmed();
        return true;
    }
    if (name == QLatin1String("quit") || name == QLatin1String("exit")) {
        command->kind = Command::Quit;
        return finish("quit");
    }
    return fail(QStringLiteral("unknown command '%1'; try 'help'").arg(name));
}

} // namespace

// Wraps parseWords so that a failure leaves a Command of kind None with only its line, whatever
// was filled in before the fault was found. CommandRunner::runNext counts on that None: run then
// starts no verb for the line.
bool parseCommand(const QString &line, Command *command, QString *error)
{
    if (parseWords(line, command, error))
        return true;
    // A line that is not a command must not half run: only its text stays.
    const QString text = command->line;
    *command = Command();
    command->line = text;
    return false;
}

// The forms here repeat the usage texts in parseWords by hand, so a change to a command's syntax
// has to be made in both places. The raw string keeps its line breaks and alignment as printed.
QString commandHelp()
{
    return QStringLiteral(
        R"(Commands (one per line; # starts a comment line; "double quotes" hold blanks):
  help                        This list.
  modules                     The modules heard, m1, m2, ... in order of first
                              arrival: connected or not, instance id, module
                              name, and the brick's state, battery and round
                              trip from the module's own objects.
  use <module>|none           Send commands that name no module to this one
                              (none: to the one module connected).
  classes [<class>]           The module's catalogue: classes with class id,
                              component name, objects with kind, flags, meta.
  components [<component>]    Live components with their last known values
                              (of every module, when several are there).
  create <class> [as <alias>] [name <text>]
                              Create a component by component name
                              (Ev3MotorControl) or class id (3456134066,
                              0xce006bb2). The alias names it in later
                              commands and is also sent as its instance name,
                              unless name <text> gives another ("" for none).
  destroy <component>         Destroy a component.
  set <component> <object>[:<selector>] <value> [as <type>]
                              Write a value or meta value.
  get <component> <object>[:<selector>] [as <type>]
                              Read a value or meta value.
  wait <component> <object> [<op> <value>] [as <type>] [<timeout>]
                              Wait for an event of the object (whose value
                              matches); its latest event counts too while no
                              wait has matched it.
  wait-value <component> <object> <op> <value> [as <type>] [<timeout>]
                              Wait until the object's value matches: at once
                              when the last known value does, else on an event.
  wait-module [<timeout>]     Wait until a module has connected and introduced
                              itself (at once when one has).
  wait-modules <count> [<timeout>]
                              Wait until that many modules are connected and
                              introduced.
  watch on|off                Print events as they come (on at start).
  ping [<module>]             Send a Ping and wait for its Ok.
  sleep <duration>            Pause the commands.
  echo <text>                 Print the text.
  quit                        End ev3-host (also: exit).

  <component>  an alias given at create, a component id (3 or #3), "module"
               (component 0, the module's own objects), or the instance
               name (the "name" object) of a live component; m2.<component>
               names one of module m2 (also m2.<class> for create and
               classes). Without a module name, commands go to the module
               chosen with use, else to the one module connected.
  <selector>   value (default), min, max, default, aux, text1..text4, number,
               list, or a selector number.
  <type>       bool, int, uint, float, text, hex (raw bytes). The default comes
               from the object's kind; Number is int; texts and list are text.
               A value outside the object's announced min and max is refused,
               as is an object the component does not have; hex bytes go out
               unchecked, to test the module's own checks.
  <op>         == (or =), !=, <, <=, >, >=; texts and hex take == and != only.
  <timeout>, <duration>
               milliseconds: 500, 500ms or 2s. The default timeout is --timeout.

Commands run one after another: each waits for the module's answer (or its
event, or its timeout) before the next one starts.
)");
}
