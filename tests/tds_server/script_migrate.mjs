// The statements of the schema-diff apply tests: a migration that runs and
// one whose second step fails (the transaction statements are scripted
// beside the code objects' and the server operations').

const taken = { error: { number: 2714, state: 6, class: 16, text: "There is already an object named 'mig_taken' in the database." } };

export const MIGRATE_SCRIPT = [
  ['CREATE TABLE [dbo].[mig_a] ([id] int);', []],
  ['CREATE INDEX [ix_mig_a] ON [dbo].[mig_a] ([id]);', []],
  ['CREATE TABLE [dbo].[mig_b] ([id] int);', []],
  ['CREATE TABLE [dbo].[mig_taken] ([id] int);', [taken]],
];
