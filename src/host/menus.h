// The fixed screens of the command loop: the prompts, the help and the information screen.
#pragma once

// The command prompt: the letter list in expert mode, else the full menu.
void showCommandPrompt();
// The H and ? command.
void showHelp();
// The I command.
void showInformation();
