SELECT 'ÿÃ' ; â‚ -- À€
