// An empty program linked to the shared libraries the agent loads at exec: the floor of the
// agent's start that loading those libraries sets, whatever the agent does.
int main() { return 0; }
