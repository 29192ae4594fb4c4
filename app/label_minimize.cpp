#include "app/label_minimize.h"

label_minimize::label_minimize(QWidget *parent)
    : QLabel(parent)
{}

label_minimize::~label_minimize() = default;

// The event stays accepted and is not handed on, so a press here never
// reaches the window and never starts a drag.
void label_minimize::mousePressEvent(QMouseEvent *)
{
    emit Mouse_Pressed_Minimize();
}
