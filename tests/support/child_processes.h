// Several processes at once, as the nodes of one host: each child runs body with its index and
// ends with its result; all start together once every one of them is forked.
#pragma once
#include <functional>

// Runs body(0) ... body(count - 1) in count child processes. The number of children that did not
// end with 0 (a crash counts), or -1 when they could not be started.
int childrenRun(int count, const std::function<int(int index)>& body);
