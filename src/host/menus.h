// The fixed screens of the command loop: the prompts, the help and the information screen.
#pragma once

struct Call;

// The command prompt: the letter list in expert mode, else the full menu.
void showCommandPrompt(Call& call);
// The H and ? command.
void showHelp(Call& call);
// The I command.
void showInformation(Call& call);
