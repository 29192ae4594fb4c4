// Linked in place of Qt's standard style pixmaps (app/CMakeLists.txt): the
// skinned window draws its own and shows no dialog that would want them.
// QApplication registers that bundle at start; with it left out, these
// stand in for its register and unregister calls and register nothing.
int qInitResources_qstyle()
{
    return 1;
}

int qCleanupResources_qstyle()
{
    return 1;
}
