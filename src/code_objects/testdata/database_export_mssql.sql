-- Pelmar database export — 3 table(s), 1 view(s)
-- Includes tables, primary keys, indexes, comments, the data (in foreign-key order), foreign keys and views.
-- Not included: sequences, user-defined types, functions, triggers, grants.
-- WARNING: table items: column phone2: unsafe type (not a plain column type) — needs review — table not emitted

-- Data order: dbo.items, dbo.people, dbo.tickets

-- manual: table items definition needs review (unsafe text: column phone2: unsafe type (not a plain column type) — needs review)

CREATE TABLE [dbo].[people] (
  [id] int NOT NULL IDENTITY(1,1),
  [name] nvarchar(40),
  [active] bit,
  CONSTRAINT [PK_people] PRIMARY KEY ([id])
);

CREATE TABLE [dbo].[tickets] (
  [id] bigint NOT NULL IDENTITY(100,5),
  CONSTRAINT [PK_tickets] PRIMARY KEY ([id])
);

-- data: dbo.people
SET IDENTITY_INSERT [dbo].[people] ON;
INSERT INTO [dbo].[people] ([id], [name], [active]) VALUES
(1, N'Zoë''s café', 1),
(2, 'it''s', 0),
(3, '', 1),
(4, NULL, NULL);
SET IDENTITY_INSERT [dbo].[people] OFF;

-- data: dbo.tickets
SET IDENTITY_INSERT [dbo].[tickets] ON;
SET IDENTITY_INSERT [dbo].[tickets] OFF;

GO
CREATE VIEW v AS SELECT 1 AS x;
GO

