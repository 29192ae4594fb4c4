#include "app/label_exit.h"

label_exit::label_exit(QWidget *parent)
    : QLabel(parent)
{}

label_exit::~label_exit() = default;

// The event stays accepted and is not handed on, so a press here never
// reaches the window and never starts a drag.
void label_exit::mousePressEvent(QMouseEvent *)
{
    emit Mouse_Pressed_Exit();
}
