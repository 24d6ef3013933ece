#include "globalconsolewidget.h"

GlobalConsoleWidget::GlobalConsoleWidget(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setReadOnly(true);
}

GlobalConsoleWidget::~GlobalConsoleWidget() = default;

void GlobalConsoleWidget::appendMessage(const QString &message)
{
    appendPlainText(message);
}
