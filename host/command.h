#pragma once

#include "typedvalue.h"

#include <QString>
#include <QStringList>

// One command line of ev3-host, parsed. What the names refer to (classes,
// components, objects) is resolved when the command runs, against what the
// module has said by then.
struct Command
{
    enum Kind {
        None, // blank line or comment
        Help,
        Classes,
        Components,
        Create,
        Destroy,
        Set,
        Get,
        Wait,
        WaitValue,
        WaitModule,
        WaitModules,
        Modules,
        Use,
        Watch,
        Ping,
        Sleep,
        Echo,
        Quit,
    };

    Kind kind = None;
    QString line;

    // Class for create and classes, module for use and ping, component
    // otherwise; any of them may start with a module name ("m2.left").
    QString target;
    QString alias; // create ... as <alias>
    QString instanceName;
    bool hasInstanceName = false;

    QString object;
    quint32 selector = 0;
    QString value; // set: the literal; wait: the literal compared with
    TypedValue::Type type = TypedValue::Type::Hex;
    bool hasType = false;
    TypedValue::Compare op = TypedValue::Compare::Any;
    int timeoutMs = -1; // -1: the default timeout
    int count = 0; // wait-modules
    bool on = true; // watch
    QString text; // echo
};

// Splits a line into words at blanks; "double quotes" hold blanks, with \"
// and \\ inside. A quoted word is never read as a keyword.
struct Word
{
    QString text;
    bool quoted = false;
};
bool splitWords(const QString &line, QVector<Word> *words, QString *error);

// Parses one line; false, with a reason, for a line that is not a command.
bool parseCommand(const QString &line, Command *command, QString *error);

// The host's short name of a module: "m1", "m2", ...
bool isModuleName(const QString &text);

// Milliseconds: "250", "250ms", "2s".
bool parseDuration(const QString &text, int *ms);

// The command reference printed by "help" and --help.
QString commandHelp();
