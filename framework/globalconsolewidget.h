#pragma once

#include "zutools_global.h"

#include <QPlainTextEdit>

// A read-only console that shows the process's log messages.
class ZUTOOLS_EXPORT GlobalConsoleWidget : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit GlobalConsoleWidget(QWidget *parent = nullptr);
    ~GlobalConsoleWidget() override;

    void appendMessage(const QString &message);
};
